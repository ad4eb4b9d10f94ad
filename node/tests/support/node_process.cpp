/*
 * Starts a node program as a child process for a test, watches and stops it, and talks to it over
 * HTTP through libcurl. Constructing a NodeProcess reserves ports, builds the environment and
 * arguments, then forks and execs with the output going to log files in a temporary folder. The
 * wait functions poll the process, those files or /health. The first call that sees the child exit
 * stores its status in exit_code_, which the later calls rely on. Lock files reserve the ports,
 * and a helper shell removes folders left by a killed test.
 */
#include "support/node_process.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ztest {

namespace fs = std::filesystem;

fs::path node_binary_path() {
  // A variable that is set but empty counts as not set.
  if (const char* p = std::getenv("ZANVO_NODE_BINARY"); p && *p) return p;
  return fs::path(ZTEST_BINARY_DIR) / "node" / "src" / "main" / "zanvo-network-chain";
}

fs::path test_node_binary_path() {
  return fs::path(ZTEST_BINARY_DIR) / "node" / "src" / "main" / "zanvo-network-chain-test";
}

namespace {

std::uint16_t ephemeral_low_bound() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  // A bound of 12000 or less would leave free_port, which starts at 10000, too few ports to draw
  // from. It is ignored like an unreadable file, and the usual Linux default is used.
  if (in >> low && low > 12000 && low <= 65535) return static_cast<std::uint16_t>(low);
  return 32768;
}

bool can_bind_any(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // With SO_REUSEADDR, old connections in TIME_WAIT do not make a port look taken, while a
  // listening socket still makes the bind fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

namespace {

constexpr std::string_view kLockPrefix = "zanvo-test-port-";

// True while the locked file is still the one at its path. A holder unlinks its
// file before letting go of the lock, so a lock won on an unlinked file (opened
// just before the unlink) reserves nothing: the next process creates a new file
// at the path and locks that one.
bool still_linked(int fd, const fs::path& path) {
  // Device and inode together identify a file, so a new file created at the same path compares as
  // different.
  struct stat by_fd {}, by_path {};
  return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
         by_fd.st_ino == by_path.st_ino;
}

// The locked descriptor of the file, or -1 when another process holds it.
int lock_file(const fs::path& path, int open_flags) {
  // Close-on-exec matters here: a started node that inherited the descriptor would keep the lock
  // alive after the test process has gone.
  int fd = ::open(path.c_str(), open_flags | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  // LOCK_NB fails at once instead of waiting, so reserve can try another port. The lock belongs to
  // this one open of the file, so a second open in the same process fails too, and no port is
  // handed out twice.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_linked(fd, path)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Unlinking while the lock is held keeps the race closed (see still_linked).
void drop_lock_file(const fs::path& path, int fd) {
  ::unlink(path.c_str());
  ::close(fd);
}

// The lock files of this process's reservations, removed at exit.
class PortLocks {
 public:
  // Files left by test processes that were killed: no one holds their lock.
  PortLocks() {
    // With an error code, an unreadable temporary folder ends the sweep instead of throwing.
    std::error_code ec;
    for (auto it = fs::directory_iterator(fs::temp_directory_path(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.starts_with(kLockPrefix) || !name.ends_with(".lock")) continue;
      // No O_CREAT, so a file that vanished since it was listed is not made anew. The kernel drops
      // the lock of a dead process, so files of running tests fail here and stay.
      if (int fd = lock_file(it->path(), 0); fd >= 0) drop_lock_file(it->path(), fd);
    }
  }
  ~PortLocks() {
    // A forked child inherits the entries of its parent, whose reservations stand.
    for (const auto& held : held_)
      if (held.owner == ::getpid()) drop_lock_file(held.path, held.fd);
  }
  PortLocks(const PortLocks&) = delete;
  PortLocks& operator=(const PortLocks&) = delete;

  // Takes the lock before testing the bind; the other way round, two test processes could both
  // find the same port free.
  std::uint16_t reserve(unsigned low, unsigned high) {
    std::lock_guard lock(mu_);
    for (int attempt = 0; attempt < 5000; ++attempt) {
      // The upper end is exclusive: with low 10000 and high 32768 the remainder runs from 0 to
      // 22767, giving ports 10000 to 32767. The caller must ensure low < high, or the division has
      // no valid remainder.
      auto port = static_cast<std::uint16_t>(low + rng_() % (high - low));
      auto path = fs::temp_directory_path() / (std::string(kLockPrefix) + std::to_string(port) + ".lock");
      int fd = lock_file(path, O_CREAT);
      if (fd < 0) continue;
      // A program that knows nothing of the lock files may be using the port, so the reservation
      // is given back and another port drawn.
      if (!can_bind_any(port)) {
        drop_lock_file(path, fd);
        continue;
      }
      // The descriptor stays open on purpose, since closing it would release the lock.
      held_.push_back({path, fd, ::getpid()});
      return port;
    }
    throw std::runtime_error("free_port: no free port found");
  }

 private:
  struct Held {
    fs::path path;
    int fd;
    pid_t owner;
  };
  std::mutex mu_;
  std::vector<Held> held_;
  std::mt19937 rng_{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
};

}  // namespace

std::uint16_t free_port_in(std::uint16_t low, std::uint16_t high) {
  if (low >= high) throw std::invalid_argument("free_port_in: empty range");
  // Built on the first reservation, which is when stale lock files are swept, and destroyed at
  // normal exit, which removes this process's own.
  static PortLocks locks;
  return locks.reserve(low, high);
}

std::uint16_t free_port() {
  // Ports come from below the kernel's ephemeral range, so no outgoing connection of a
  // test running in parallel can take one between this check and the node's bind; a
  // lock file held until this process ends keeps other test processes off it.
  return free_port_in(10000, ephemeral_low_bound());
}

namespace {

// Removes this process's temporary folders when it dies without running their
// destructors (killed by a time-out or by hand): a shell in its own session
// reads their paths from a pipe and, once the pipe closes, deletes those still
// there. It only ever deletes folders this process made with mkdtemp.
class FolderReaper {
 public:
  // Failing to start the shell is not reported: TempDir's destructor still removes the folder, and
  // only the clean-up after a kill is lost.
  void watch(const fs::path& dir) {
    std::lock_guard lock(mu_);
    if (fd_ < 0 && !start()) return;
    std::string line = dir.string();
    line.push_back('\n');
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ::close(fd_);
      fd_ = -2;  // the reaper is gone: give up on it
    }
  }

 private:
  bool start() {
    if (fd_ == -2) return false;
    int fds[2];
    // The shell sees the end of its input only when every copy of the write end is closed.
    // Close-on-exec keeps copies out of the shell itself and of started nodes.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // Paths pile up as positional parameters, so spaces in them survive. The pause gives nodes
    // dying with the test time to stop writing, and chmod comes first because rm cannot empty a
    // folder it may not write to.
    static const char* script =
        "while IFS= read -r d; do set -- \"$@\" \"$d\"; done; sleep 1; "
        "for d in \"$@\"; do if [ -d \"$d\" ]; then chmod -R u+rwx \"$d\"; rm -rf -- \"$d\"; fi; done";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made on standard input does not carry the close-on-exec flag, so it survives
    // into the shell.
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    // Not the test's output: CTest waits for every holder of it to finish.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // In its own session the shell is outside the test's process group, so a signal sent to that
    // group, such as Ctrl-C, does not end it before it has cleaned up.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    if (rc != 0) {
      ::close(fds[1]);
      fd_ = -2;
      return false;
    }
    fd_ = fds[1];
    return true;
  }

  std::mutex mu_;
  // The write end of the pipe once started, -1 before that and -2 after giving up. A failed pipe2
  // leaves -1, so the next folder tries again.
  int fd_ = -1;
};

FolderReaper& folder_reaper() {
  static auto* reaper = new FolderReaper;  // kept to the end: its pipe closes with the process
  return *reaper;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "zanvo-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  folder_reaper().watch(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made read-only must still go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // This runs before the iterator steps into the folder, so one without read or search
    // permission is opened up in time.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as empty text, so polling for a log simply finds nothing yet.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty lines in the middle are kept, but a final newline adds none: "a", newline, newline, "b",
// newline gives "a", "" and "b". Text after the last newline still counts as a line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Splits at the first equals sign, so A=b=c gives A the value b=c.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  return env;
}

void curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  // libcurl may deliver one body in several pieces, hence the append. Returning less than size * n
  // would make it abort the transfer.
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per header line. The status line and the closing blank line carry no colon and are
// passed over. Names are lower-cased so lookups do not depend on the server's spelling, and a
// repeated header keeps its last value.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    (*headers)[name] = std::string(value);
  }
  return size * n;
}

// Makes one blocking request on a fresh handle: a POST when body is not null, otherwise a GET. Any
// HTTP status, 500 included, lands in status; error is filled only when the transfer itself
// failed.
HttpResponse perform(const std::string& url, const std::string* body, std::string_view content_type,
                     Millis timeout, bool insecure = false, const std::string& local_address = {}) {
  curl_global();
  HttpResponse r;
  CURL* h = curl_easy_init();
  if (!h) {
    r.error = "curl_easy_init failed";
    return r;
  }
  curl_slist* hdrs = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Switches proxies off for every host, so an http_proxy variable cannot divert requests meant
  // for the local node.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its time-outs, which would disturb tests with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The "host!" prefix makes libcurl read the value as an address rather than an interface name.
  if (!local_address.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, ("host!" + local_address).c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so the string must outlive the transfer; the callers hold
    // it in a local. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    std::string ct = "Content-Type: " + std::string(content_type);
    hdrs = curl_slist_append(hdrs, ct.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return r;
}

}  // namespace

HttpResponse http_get(const std::string& url, Millis timeout) {
  return perform(url, nullptr, {}, timeout);
}

HttpResponse https_get(const std::string& url, Millis timeout) {
  return perform(url, nullptr, {}, timeout, true);
}

HttpResponse http_post(const std::string& url, std::string_view body, std::string_view content_type,
                       Millis timeout) {
  std::string b(body);
  return perform(url, &b, content_type, timeout);
}

HttpResponse http_post_from(const std::string& local_address, const std::string& url, std::string_view body,
                            Millis timeout) {
  std::string b(body);
  return perform(url, &b, "application/json", timeout, false, local_address);
}

// Returns once the program has been executed, not once it serves requests, so tests follow up with
// wait_for_health or a wait for log text.
NodeProcess::NodeProcess(NodeOptions options) {
  port_ = free_port();
  p2p_port_ = free_port();
  https_port_ = free_port();
  data_dir_ = options.data_dir ? *options.data_dir : temp_.path() / "data";

  auto env = current_environment();
  // Settings inherited from the shell or CI would change how the node starts. A test that wants
  // one passes it in options.env, which is applied further down.
  for (const char* name : {"NETWORK", "CONFIG", "PEERS", "SEED_PEERS", "PRIMARY_NODE_URL", "SELF_NODE_URL",
                           "FLY_APP_NAME", "KUBERNETES_SERVICE_HOST", "TLS_CERT_PATH", "TLS_KEY_PATH",
                           "PUBLIC_DIR", "PUBLIC_URL"})
    env.erase(name);
  env["PORT"] = std::to_string(port_);
  env["P2P_PORT"] = std::to_string(p2p_port_);
  env["HTTPS_PORT"] = std::to_string(https_port_);
  env["DATA_DIR"] = data_dir_.string();
  env["DISABLE_UPNP"] = "1";
  // The test's values replace the defaults above, and removals come last, so a name given in both
  // lists ends up unset.
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const auto& k : options.unset_env) env.erase(k);
  // Keep the reported port in step with what the test asked for.
  if (auto it = env.find("PORT"); it != env.end()) {
    try {
      // Follows only plain decimal text: "8080" changes the port, while "70000", "abc" and an
      // empty value leave the reserved one.
      if (!it->second.empty() && it->second.find_first_not_of("0123456789") == std::string::npos &&
          it->second.size() <= 5 && std::stoul(it->second) <= 65535)
        port_ = static_cast<std::uint16_t>(std::stoul(it->second));
    } catch (...) {
    }
  }

  // The hooks exist only in the test build of the program.
  bool wants_hooks = std::any_of(options.env.begin(), options.env.end(),
                                 [](const auto& kv) { return kv.first.starts_with("ZANVO_TEST_"); });
  // An explicit binary wins even when hooks are asked for.
  fs::path binary = options.binary ? *options.binary : wants_hooks ? test_node_binary_path() : node_binary_path();
  std::vector<std::string> argv_store{binary.string()};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  // These pointers refer into argv_store, which must not grow from here on. The same holds for
  // envp and env_store.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string out_path = (temp_.path() / "stdout.log").string();
  std::string err_path = (temp_.path() / "stderr.log").string();
  fs::path cwd = options.working_dir ? *options.working_dir : temp_.path();

  // fork and exec rather than posix_spawn: the child asks to be killed when the
  // test process dies, so a killed test leaves no node running. Only
  // async-signal-safe calls between the two.
  const pid_t parent = ::getpid();
  // Built before the fork because allocating in the child could block forever on a heap lock that
  // another thread held at that moment.
  const std::string cwd_text = cwd.string(), binary_text = binary.string();
  int report[2];  // the exec error, if any, travels back here
  // Close-on-exec is what signals success: a working execve closes the write end and the parent
  // reads zero bytes, while a failure sends an errno first.
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  }
  if (pid_ == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test died before the request took effect
    // Ends with _exit so that the exit handlers and static destructors copied from the test
    // process do not run in the child.
    auto fail = [&](int err) {
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    auto redirect = [&](const char* path, int flags, int target) {
      const int fd = ::open(path, flags, 0644);
      if (fd < 0 || ::dup2(fd, target) < 0) fail(errno);
      ::close(fd);
    };
    redirect("/dev/null", O_RDONLY, STDIN_FILENO);
    redirect(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
    redirect(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
    if (::chdir(cwd_text.c_str()) != 0) fail(errno);
    ::execve(binary_text.c_str(), argv.data(), envp.data());
    fail(errno);
  }
  ::close(report[1]);
  // The parent had to close its own write end first, or this read would never see the end of the
  // pipe.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The failed child is reaped here because a constructor that throws gets no destructor call to
  // do it.
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    throw std::runtime_error("cannot start " + binary.string() + ": " + std::strerror(err));
  }
}

NodeProcess::~NodeProcess() { stop(); }

std::string NodeProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// More than a query: waitpid reaps an ended child, and its status can be read only that once, so
// it is stored. Later calls see exit_code_ and return before asking about a pid the system may
// have reused.
bool NodeProcess::running() {
  if (pid_ <= 0 || exit_code_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Death by a signal becomes 128 plus its number, as in shells: SIGKILL (9) gives 137 and
    // SIGTERM (15) gives 143.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return r == 0;
}

// The process is checked before the deadline, so even a zero timeout notices an exit that has
// already happened.
std::optional<int> NodeProcess::wait_exit(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return exit_code_;
}

std::optional<int> NodeProcess::stop(Millis grace) {
  if (pid_ <= 0) return exit_code_;
  // Checking first ensures the signal goes to a child not yet reaped. After an earlier stop
  // nothing is sent and the stored code is returned again, as when the destructor runs.
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(grace)) kill();
  }
  return exit_code_;
}

void NodeProcess::kill() {
  if (pid_ <= 0) return;
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Waits without a limit, since a process cannot catch or ignore SIGKILL, so the exit code is
    // known when this returns.
    if (::waitpid(pid_, &status, 0) == pid_)
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

std::string NodeProcess::stdout_text() const { return read_file(temp_.path() / "stdout.log"); }
std::string NodeProcess::stderr_text() const { return read_file(temp_.path() / "stderr.log"); }
std::vector<std::string> NodeProcess::stdout_lines() const { return split_lines(stdout_text()); }
std::vector<std::string> NodeProcess::stderr_lines() const { return split_lines(stderr_text()); }

bool NodeProcess::wait_for_health(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // A node that has exited will never answer, so the wait ends early instead of using up the
    // timeout.
    if (!running()) return false;
    // A probe begun just before the deadline may overrun it by up to a second.
    auto r = get("/health", 1s);
    if (r.status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

namespace {
bool wait_for_text(NodeProcess& node, bool on_stderr, std::string_view text, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Sampled before the log is read: a node that writes the text and exits in between is still
    // found. The other order could miss its last output.
    bool alive = node.running();
    std::string all = on_stderr ? node.stderr_text() : node.stdout_text();
    if (all.find(text) != std::string::npos) return true;
    if (!alive || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}
}  // namespace

bool NodeProcess::wait_for_stderr(std::string_view text, Millis timeout) {
  return wait_for_text(*this, true, text, timeout);
}

bool NodeProcess::wait_for_stdout(std::string_view text, Millis timeout) {
  return wait_for_text(*this, false, text, timeout);
}

HttpResponse NodeProcess::get(std::string_view path, Millis timeout) const {
  // The path needs its leading slash, because base_url ends right after the port number.
  return http_get(base_url() + std::string(path), timeout);
}

HttpResponse NodeProcess::post(std::string_view path, std::string_view body, std::string_view content_type,
                               Millis timeout) const {
  return http_post(base_url() + std::string(path), body, content_type, timeout);
}

}  // namespace ztest
