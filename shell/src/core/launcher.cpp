/*
 * Starts the node program as a child process when nothing listens on the probed port, and stops it
 * again on request. A start probes the port, checks over HTTP any listener that is not its own,
 * and otherwise prepares paths, environment and log before it forks and executes the program. Each
 * started process is recorded with its start time and gets a thread that waits for its exit.
 * Stopping therefore judges life from /proc and leaves the waiting to those threads. One mutex
 * covers starting, stopping and reading the record.
 */
#include "core/launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/settings.hpp"

extern char** environ;

namespace zshell {
namespace {

std::string system_error_text(int code) { return std::strerror(code); }

// The link names the running executable itself, whatever the working directory or the command used
// to start it.
std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path();
}

// Values that are empty or relative are passed over. With XDG_DATA_HOME unset and HOME=/h the
// result is /h/.local/share.
std::optional<std::filesystem::path> xdg_data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

// Field 22 of /proc/{pid}/stat, and whether the process is a zombie.
std::optional<std::pair<unsigned long long, bool>> read_proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The name may hold a closing parenthesis too, so the last one is taken: in "12 (a) b) S 1" the
  // fields go on at S.
  auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  rest >> state;
  std::string field;
  // The state was field 3, so 18 reads leave the stream just before field 22, the start time in
  // clock ticks.
  for (int i = 4; i < 22; ++i) rest >> field;  // fields 4..21
  unsigned long long ticks = 0;
  rest >> ticks;
  // A line with too few fields leaves the stream failed, so no false start time is returned.
  if (!rest) return std::nullopt;
  return std::make_pair(ticks, state == "Z" || state == "X");
}

// Everything the child needs is built before fork: after fork only
// async-signal-safe calls are made.
struct SpawnPlan {
  std::string program;
  std::vector<std::string> env_texts;
  // These point into env_texts, which must not change once they are taken.
  std::vector<char*> envp;
  int log_fd = -1;
};

// An inherited variable that extra also names is left out, so the new value is the only one:
// PORT=3000 in the shell and PORT=8080 in extra give just PORT=8080.
void fill_env(SpawnPlan& plan, const std::vector<std::pair<std::string, std::string>>& extra) {
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    std::string_view name = text.substr(0, eq);
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || name == key;
    if (!replaced) plan.env_texts.emplace_back(text);
  }
  for (const auto& [key, value] : extra) plan.env_texts.push_back(key + "=" + value);
  // Pointers are taken only after the last text is added, because a growing vector moves its
  // strings. The null after them is the end mark execve needs.
  for (auto& text : plan.env_texts) plan.envp.push_back(text.data());
  plan.envp.push_back(nullptr);
}

// A write may accept only part of the data, so the loop goes on from where it stopped.
bool write_all(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns fewer bytes than asked at end of file or on an error; spawn_node relies on that to tell
// a started program from a failed exec.
size_t read_all(int fd, void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Runs only in the forked child and leaves through execve or _exit. Plain exit would run the
// parent's exit handlers and flush its copied output buffers a second time.
[[noreturn]] void run_node_child(SpawnPlan& plan, pid_t program, int report_fd) {
  ::setsid();  // own session and process group: no terminal signals of the program's
  // The node ends with the program however the program ends (a kill, a crash,
  // the session going away): the kernel sends it SIGTERM when its parent dies.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != program) ::_exit(0);  // the program died before the line above
  // Blocked and ignored signals survive exec, so without this reset the node could miss the
  // SIGTERM meant to stop it.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  // Descriptors made by dup2 lack close-on-exec, so 0, 1 and 2 stay open in the node although the
  // log was opened with that flag.
  int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(plan.log_fd, 1) < 0 || ::dup2(plan.log_fd, 2) < 0) {
    int code = errno;
    write_all(report_fd, &code, sizeof code);
    ::_exit(127);
  }
  // Closes all descriptors from 3 up except the report pipe: with report_fd 7, 3 to 6 and then 8
  // onwards. At 3 the first range would be empty, which close_range rejects, so it is skipped.
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(report_fd) + 1, ~0U, 0);
  char* argv[] = {plan.program.data(), nullptr};
  ::execve(plan.program.c_str(), argv, plan.envp.data());
  // Reached only when execve failed, since on success it does not return.
  int code = errno;
  write_all(report_fd, &code, sizeof code);
  ::_exit(127);
}

// One fork: the node is the program's own child, so its parent-death signal
// fires when the program ends. The report pipe carries an errno only when
// exec failed (EOF without one means it ran).
Result<pid_t> spawn_node(SpawnPlan& plan) {
  int report[2];
  // Close-on-exec is what reports success: a working exec closes the child's write end and the
  // parent reads end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(system_error_text(errno));
  // Taken before the fork, so the child can compare it with getppid() and notice a parent that has
  // already died.
  const pid_t program = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    // Saved first, because the closes may overwrite errno.
    int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(system_error_text(code));
  }
  if (child == 0) {
    ::close(report[0]);
    run_node_child(plan, program, report[1]);
  }
  ::close(report[1]);
  int exec_error = 0;
  // This blocks until the child has executed or failed. The parent's write end must be closed by
  // now, or end of file would never come.
  size_t got_error = read_all(report[0], &exec_error, sizeof exec_error);
  ::close(report[0]);
  if (got_error == sizeof exec_error) {
    // A child whose exec failed gets no reaper thread, so it is collected here.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(system_error_text(exec_error));
  }
  return child;
}

// A chain id as a node writes it in its description: "0x" and a non-zero
// number in hexadecimal without leading zeros.
bool is_chain_id(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // The length test comes first, so the third character exists. It allows 1 to 16 digits, which
  // fits 64 bits: "0x1" passes, "0x0" and "0x01" do not.
  if (text.size() < 3 || text.size() > 18 || text.compare(0, 2, "0x") != 0 || text[2] == '0') return false;
  return text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
}

}  // namespace

std::filesystem::path node_program_path(const std::filesystem::path& resource_dir) {
  return resource_dir / "node" / "zanvo-network-chain";
}

std::filesystem::path node_data_dir(const std::filesystem::path& data_home, const std::string& identifier) {
  return data_home / identifier / "node";
}

LaunchSettings production_launch_settings() {
  LaunchSettings settings;
  settings.probe_port = kLocalNodePortNumber;
  settings.resource_dir = executable_dir();
  settings.data_home = xdg_data_home();
  settings.identifier = std::string(kIdentifier);
  // DATA_DIR, the fifth variable, is added at launch because it depends on the data folder.
  settings.node_env = {{"PORT", std::string(kLocalNodePort)},
                       {"P2P_PORT", std::string(kNodeP2pPort)},
                       {"NETWORK", std::string(kNodeNetwork)},
                       {"SEED_PEERS", std::string(default_seed_peers())}};
  return settings;
}

// Takes a numeric IPv4 address only: no name is looked up, so "localhost" yields false.
bool probe_port(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
  // Non-blocking, so connect returns at once and poll can limit the wait.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1) {
      // Poll also wakes for a refused connection; only a zero SO_ERROR means it was accepted.
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

// The time-out applies to each of the two requests, so with 3000 ms the whole check can take about
// 6 seconds.
Result<Unit> answers_as_node(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  // Small answers only: a file server may hand over anything at "/".
  auto client = make_curl_client({std::size_t{64} << 10, {}, timeout});
  const std::string base = "http://" + host + ":" + std::to_string(port);
  auto health = client->send({"GET", base + "/health", {}, {}});
  if (!health) return fail("no HTTP answer to GET /health: " + health.error());
  if (health->status != 200 || health->body != "OK")
    return fail("GET /health answered " + std::to_string(health->status) +
                (health->status == 200 ? " without \"OK\"" : ""));
  auto root = client->send({"GET", base + "/", {}, {}});
  if (!root) return fail("no HTTP answer to GET /: " + root.error());
  // With exceptions off, malformed text gives a discarded value. That is no object, so the
  // is_object test stops before value(), which would throw on it.
  auto info = nlohmann::json::parse(root->body, nullptr, false);
  const bool described = root->status == 200 && info.is_object() && info.value("name", "") == "Zanvo Network Chain" &&
                         info.value("jsonrpc", "") == "/jsonrpc";
  if (!described) return fail("GET / answered " + std::to_string(root->status) + " without a Zanvo node's description");
  // Every node names its chain there: a description without one is no node's.
  if (!is_chain_id(info.value("chain_id", nlohmann::json())))
    return fail("GET / answered a description without a chain id");
  return Unit{};
}

bool started_node_alive(const StartedNode& node) {
  auto stat = read_proc_stat(node.pid);
  return stat && stat->first == node.start_ticks && !stat->second;
}

NodeLauncher::NodeLauncher(LaunchSettings settings) : settings_(std::move(settings)) {
  if (!settings_.print) settings_.print = [](const std::string& line) { std::cout << line << std::endl; };
}

// The order matters: each join waits for a process to exit, so the nodes must be told to stop
// first.
NodeLauncher::~NodeLauncher() {
  stop_started_nodes();
  for (auto& reaper : reapers_) reaper.join();
}

Result<Unit> NodeLauncher::start_embedded_node() {
  // Held for the whole start, so a second start or a stop waits until this one has recorded its
  // node.
  std::lock_guard lock(mutex_);
  if (probe_port(settings_.probe_host, settings_.probe_port, settings_.probe_timeout)) {
    // A node this launcher started answers nothing while it opens its store:
    // it is ours all the same. Anything else must answer as a node.
    bool ours = false;
    for (const auto& node : started_) ours = ours || started_node_alive(node);
    if (!ours) {
      if (auto node = answers_as_node(settings_.probe_host, settings_.probe_port, settings_.answer_timeout); !node)
        return fail("something other than a Zanvo node answers on " + settings_.probe_host + ":" +
                    std::to_string(settings_.probe_port) + " (" + node.error() +
                    "), so the embedded node cannot start there");
    }
    settings_.print("✅ Embedded node already reachable on http://127.0.0.1:" + std::to_string(settings_.probe_port));
    return Unit{};
  }
  // Checked only after the probe, so an unknown folder does no harm while a node already answers.
  if (!settings_.resource_dir) return fail("unknown path");
  auto program = node_program_path(*settings_.resource_dir);
  // Tests only that the path exists; a file that cannot be executed shows up as an exec error from
  // spawn_node.
  struct stat info{};
  if (::stat(program.c_str(), &info) != 0) return fail("embedded node binary not found at " + program.string());
  if (!settings_.data_home) return fail("unknown path");
  auto data_dir = node_data_dir(*settings_.data_home, settings_.identifier);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return fail(ec.message());

  SpawnPlan plan;
  plan.program = program.string();
  auto env = settings_.node_env;
  env.insert(env.begin(), {"DATA_DIR", data_dir.string()});
  fill_env(plan, env);
  auto log_path = data_dir / "node.log";
  // Appending keeps the output of earlier runs.
  plan.log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (plan.log_fd < 0) return fail(system_error_text(errno));
  auto spawned = spawn_node(plan);
  ::close(plan.log_fd);  // only the node keeps the log open
  if (!spawned) return fail(spawned.error());

  StartedNode node{*spawned, 0};
  // Read before the reaper exists: even a node that has already exited remains as a zombie, so its
  // pid cannot have passed to another process.
  if (auto stat = read_proc_stat(node.pid)) node.start_ticks = stat->first;
  started_.push_back(node);
  // Its exit is collected at once, so no zombie stays behind while the program runs.
  reapers_.emplace_back([pid = node.pid] {
    // The pid is captured by value because node is a local. Only an interrupted wait is repeated.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  settings_.print("🚀 Embedded node launched from " + program.string() + " with data dir " + data_dir.string());
  return Unit{};
}

int NodeLauncher::stop_started_nodes(std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  std::vector<StartedNode> running;
  for (const auto& node : started_)
    if (started_node_alive(node)) running.push_back(node);
  // Forgotten before the signals go out, so a second stop finds nothing and returns 0.
  started_.clear();
  // The node is the leader of its own group: the group holds what it started.
  for (const auto& node : running) ::kill(-node.pid, SIGTERM);
  // One deadline serves all nodes: three slow ones with 5 seconds' grace take about 5 seconds
  // together, not 15.
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (const auto& node : running) {
    // A zombie counts as ended, so this does not depend on how soon the reaper collects it.
    while (started_node_alive(node) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (started_node_alive(node)) ::kill(-node.pid, SIGKILL);
  }
  // Counts the nodes that were running at the start, whether SIGTERM was enough or SIGKILL
  // followed.
  return static_cast<int>(running.size());
}

// Returns a copy made under the lock, so the caller's list does not follow later starts or stops.
std::vector<StartedNode> NodeLauncher::started_nodes() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace zshell
