// The desktop program under Xvfb: the window opens on the start page with the
// navigation bar, the page reaches a node the launcher started through the
// commands and over HTTP, and closing the window stops that node only.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>

#include "core/launcher.hpp"
#include "support/fake_http.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"
#include "support/private_network.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs in the start page once it has loaded; reports through the test handler.
constexpr const char* kPageScript = R"JS(
(async function(){
  const r = {};
  const api = window.__ZANVO_DESKTOP__;
  const settle = (p) => p.then(v => ({ok: v}), e => ({err: e}));
  r.api = !!api;
  r.location = location.href;
  r.title = document.title;
  r.bar = document.querySelectorAll('#zanvo-shell-nav').length;
  r.buttons = Array.from(document.querySelectorAll('#zanvo-shell-nav button')).map(b => b.id + ':' + b.title);
  r.start = await settle(api.invoke('start_node'));
  for (let i = 0; i < 300; i++) {
    r.status = await settle(api.invoke('get_node_status'));
    if (r.status.ok && r.status.ok.running) break;
    await new Promise(res => setTimeout(res, 100));
  }
  r.rpc = await settle(api.invoke('rpc_bridge', {method: 'get_chain_info', params: null}));
  r.rest = await settle(api.core.invoke('rest_bridge', {url: '/chain/info'}));
  r.restText = await settle(api.invoke('rest_bridge', {url: '/health'}));
  r.missing = await settle(api.invoke('rest_bridge', {}));
  r.unknown = await settle(api.invoke('Start_node'));
  r.acl = await settle(api.invoke('plugin:shell|execute'));
  try { r.fetch = (await fetch('NODE_URL/health')).status; } catch (e) { r.fetch = String(e); }
  r.barAfter = document.querySelectorAll('#zanvo-shell-nav').length;
  // A style element without the page's nonce is refused by the policy sent with the page.
  const probe = document.body.appendChild(document.createElement('div'));
  probe.id = 'csp-probe';
  const style = document.head.appendChild(document.createElement('style'));
  style.textContent = '#csp-probe{color: rgb(1, 2, 3)}';
  r.unsignedStyleApplied = getComputedStyle(probe).color === 'rgb(1, 2, 3)';
  window.webkit.messageHandlers.zanvo_test.postMessage(JSON.stringify(r));
})();
)JS";

struct ShellRun {
  int exit_code = -1;
  std::string out, err;
};

// xvfb-run in its own process group, so a hung run is ended without touching anything else.
// With a private network the run has loopback only, and port 8080 to itself.
ShellRun run_under_xvfb_once(const std::map<std::string, std::string>& env, const fs::path& dir,
                             const std::vector<std::string>& command, bool private_network) {
  fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    if (private_network && !ztest::enter_private_network()) _exit(126);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    // Test processes start their search for a free display at different numbers, so
    // parallel runs do not race for the same one.
    std::string first_display = std::to_string(100 + getpid() % 800);
    std::vector<std::string> words = {"xvfb-run", "-a", "-n", first_display, "-s", "-screen 0 1280x1024x24"};
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp("xvfb-run", argv.data());
    _exit(127);
  }
  ShellRun run;
  int status = 0;
  for (int waited = 0; waitpid(child, &status, WNOHANG) == 0; ++waited) {
    if (waited > 1200) {  // 120 s
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    usleep(100000);
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ztest::read_file(out);
  run.err = ztest::read_file(err);
  return run;
}

// Two runs may still pick the same free display at the same moment; the loser starts again.
ShellRun run_under_xvfb(const std::map<std::string, std::string>& env, const fs::path& dir,
                        const std::vector<std::string>& command = {ZSHELL_TEST_HOST_PATH},
                        bool private_network = false) {
  ShellRun run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = run_under_xvfb_once(env, dir, command, private_network);
    if (run.err.find("Xvfb failed to start") == std::string::npos) break;
  }
  return run;
}

// A window on the test's X display with a home, caches and runtime folder of its own.
std::map<std::string, std::string> display_env(const fs::path& home) {
  std::map<std::string, std::string> env{
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "share").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"DISABLE_UPNP", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"NO_AT_BRIDGE", "1"},
  };
  if (geteuid() == 0) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all);
  return env;
}

std::map<std::string, std::string> shell_env(const fs::path& home, std::uint16_t node_port) {
  auto env = display_env(home);
  env.insert({
      {"ZSHELL_TEST_NODE_PORT", std::to_string(node_port)},
      {"ZSHELL_TEST_P2P_PORT", std::to_string(ztest::free_port())},
      {"ZSHELL_TEST_SEED_PEERS", "http://127.0.0.1:1"},
      {"ZSHELL_TEST_RESOURCE_DIR", (home / "app").string()},
      {"HTTPS_PORT", std::to_string(ztest::free_port())},
  });
  fs::create_directories(home / "app" / "node");
  fs::create_symlink(ztest::node_binary_path(), home / "app" / "node" / "zanvo-network-chain");
  return env;
}

std::string write_script(const fs::path& dir, std::uint16_t node_port) {
  std::string script = kPageScript;
  script.replace(script.find("NODE_URL"), 8, "http://127.0.0.1:" + std::to_string(node_port));
  fs::path path = dir / "page.js";
  std::ofstream(path) << script;
  return path.string();
}

nlohmann::json report_of(const ShellRun& run) {
  for (const auto& line : ztest::split_lines(run.out))
    if (line.rfind("ZSHELL-TEST-REPORT ", 0) == 0) return nlohmann::json::parse(line.substr(19), nullptr, false);
  return nullptr;
}

// Processes whose environment names this data directory (the nodes this run started).
std::vector<pid_t> processes_with_data_dir(const fs::path& data_dir) {
  std::vector<pid_t> found;
  std::string wanted = "DATA_DIR=" + data_dir.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ = ztest::read_file(entry.path() / "environ");
    std::string stat = ztest::read_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    bool zombie = close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
    for (size_t at = 0; !zombie && at < environ.size();) {
      auto end = environ.find('\0', at);
      if (environ.compare(at, end - at, wanted) == 0) found.push_back(std::stoi(name));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

struct Rgb {
  int r, g, b;
};

std::optional<Rgb> pixel_at(const fs::path& png_path, double fx, int from_bottom, int* width = nullptr) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  if (width) *width = static_cast<int>(image.width);
  size_t x = static_cast<size_t>(image.width * fx), y = image.height - 1 - static_cast<size_t>(from_bottom);
  const png_byte* p = &pixels[(y * image.width + x) * 3];
  return Rgb{p[0], p[1], p[2]};
}

}  // namespace

TEST(DesktopWindow, StartsTheNodeServesThePageAndStopsOnlyItsNodeOnClose) {
  ztest::TempDir home;
  auto node_port = ztest::free_port();
  auto env = shell_env(home.path(), node_port);
  env["ZSHELL_TEST_SCRIPT"] = write_script(home.path(), node_port);
  env["ZSHELL_TEST_SCREENSHOT"] = (home.path() / "window.png").string();

  pid_t bystander = fork();  // a process the program did not start
  if (bystander == 0) {
    execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{bystander};
  fs::path data_dir = home.path() / "share" / "com.zanvonetworkchain.node" / "node";
  // Should the program fail to stop its node, the test still ends it: only what names this data directory.
  struct StopLeftovers {
    fs::path data_dir;
    ~StopLeftovers() {
      for (pid_t pid : processes_with_data_dir(data_dir)) kill(pid, SIGKILL);
    }
  } leftovers{data_dir};
  ShellRun run = run_under_xvfb(env, home.path());

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("🚀 Embedded node launched from " + (home.path() / "app/node/zanvo-network-chain").string() +
                         " with data dir " + data_dir.string()),
            std::string::npos)
      << run.out;
  auto r = report_of(run);
  ASSERT_TRUE(r.is_object()) << run.out << run.err;
  std::string base = "http://127.0.0.1:" + std::to_string(node_port);
  EXPECT_EQ(r["api"], true);
  EXPECT_EQ(r["location"], "zanvo://localhost/index.html");
  EXPECT_EQ(r["title"], "Zanvo Network Chain");
  EXPECT_EQ(r["bar"], 1);
  EXPECT_EQ(r["barAfter"], 1);
  EXPECT_EQ(r["buttons"], nlohmann::json({"zvn-back:Précédent", "zvn-home:Accueil", "zvn-fwd:Suivant"}));
  EXPECT_EQ(r["start"], nlohmann::json({{"ok", "node available on " + base}}));
  EXPECT_EQ(r["status"]["ok"]["running"], true) << r.dump();
  EXPECT_EQ(r["rpc"]["ok"]["endpoint"], base) << r.dump();
  EXPECT_TRUE(r["rpc"]["ok"]["result"].is_object()) << r.dump();
  EXPECT_EQ(r["rest"]["ok"]["height"], 0) << r.dump();
  EXPECT_EQ(r["restText"], nlohmann::json({{"err", "rest_bridge failed for url /health"}}));  // "OK" is not JSON
  EXPECT_EQ(r["missing"]["err"].get<std::string>().rfind("invalid args `url` for command `rest_bridge`", 0), 0u);
  EXPECT_EQ(r["unknown"], nlohmann::json({{"err", "Command Start_node not found"}}));
  EXPECT_EQ(r["acl"], nlohmann::json({{"err", "Command plugin:shell|execute not allowed by ACL"}}));
  EXPECT_EQ(r["fetch"], 200);
  EXPECT_EQ(r["unsignedStyleApplied"], false);

  // The screenshot is kept; the dark bar sits at the bottom centre of the page.
  fs::path shot = home.path() / "window.png";
  ASSERT_TRUE(fs::exists(shot)) << run.out;
  fs::create_directories(ZSHELL_ARTIFACT_DIR);
  fs::copy_file(shot, fs::path(ZSHELL_ARTIFACT_DIR) / "window.png", fs::copy_options::overwrite_existing);
  int width = 0;
  auto bar = pixel_at(shot, 0.5, 4, &width);
  ASSERT_TRUE(bar);
  EXPECT_EQ(width, 1200);
  EXPECT_LT(bar->r + bar->g + bar->b, 60) << bar->r << "," << bar->g << "," << bar->b;

  // Closing stopped the node it started, and nothing else.
  EXPECT_TRUE(processes_with_data_dir(data_dir).empty());
  EXPECT_FALSE(zshell::probe_port("127.0.0.1", node_port, 500ms));
  EXPECT_EQ(waitpid(bystander, nullptr, WNOHANG), 0) << "the bystander must still run";
  EXPECT_NE(ztest::read_file(data_dir / "node.log").find("port"), std::string::npos);
}

TEST(DesktopWindow, ANodeAlreadyAnsweringIsUsedAndLeftRunning) {
  ztest::NodeProcess node;
  ASSERT_TRUE(node.wait_for_health());
  ztest::TempDir home;
  auto env = shell_env(home.path(), node.port());
  env["ZSHELL_TEST_SCRIPT"] = write_script(home.path(), node.port());
  ShellRun run = run_under_xvfb(env, home.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("✅ Embedded node already reachable on http://127.0.0.1:" + std::to_string(node.port())),
            std::string::npos)
      << run.out;
  auto r = report_of(run);
  ASSERT_TRUE(r.is_object()) << run.out << run.err;
  EXPECT_EQ(r["status"]["ok"]["running"], true);
  EXPECT_EQ(r["fetch"], 200);
  EXPECT_TRUE(node.running());
  EXPECT_EQ(node.get("/health").status, 200);
}

TEST(DesktopWindow, NoNodeAndNoProgramEndsTheStartWithTheSetupError) {
  ztest::TempDir home;
  auto port = ztest::free_port();
  auto env = shell_env(home.path(), port);
  fs::remove(home.path() / "app" / "node" / "zanvo-network-chain");
  ShellRun run = run_under_xvfb(env, home.path());
  EXPECT_EQ(run.exit_code, 1) << run.err;  // an explained refusal, not a crash
  EXPECT_NE(run.err.find("Failed to setup app: error encountered during setup hook: embedded node binary not found at " +
                         (home.path() / "app/node/zanvo-network-chain").string()),
            std::string::npos)
      << run.err;
}

// Something else on the node's port (here a file server, which answers 200 to
// anything) is no node: the start ends naming it, and no node is started.
TEST(DesktopWindow, AnotherProgramOnTheNodePortEndsTheStartNamingIt) {
  zshell_test::FakeHttpServer files([](const zshell_test::SeenRequest&) {
    return zshell_test::FakeAnswer{200, "<html>files</html>", {}, "text/html"};
  });
  ztest::TempDir home;
  auto env = shell_env(home.path(), files.port());
  const fs::path data_dir = home.path() / "share" / "com.zanvonetworkchain.node" / "node";
  ShellRun run = run_under_xvfb(env, home.path());
  EXPECT_EQ(run.exit_code, 1) << run.err;  // an explained refusal, not a crash
  EXPECT_NE(run.err.find("Failed to setup app: error encountered during setup hook: something other than a Zanvo node "
                         "answers on 127.0.0.1:" + std::to_string(files.port()) +
                         " (GET /health answered 200 without \"OK\"), so the embedded node cannot start there"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("already reachable"), std::string::npos) << run.out;
  EXPECT_TRUE(processes_with_data_dir(data_dir).empty());
  EXPECT_FALSE(fs::exists(data_dir / "node.log"));
}

namespace {

// Runs on every page the window loads and walks the program's own pages in
// turn; the last one reports what each page showed.
constexpr const char* kTourScript = R"JS(
(async function(){
  const steps = ['/index.html', '/menu', '/veltrum/index.html', '/veltrum/veltrum/index.html', '/explorer-old.html'];
  const api = window.__ZANVO_DESKTOP__;
  const settle = (p) => p.then(v => ({ok: v}), e => ({err: e}));
  const sleep = (ms) => new Promise(res => setTimeout(res, ms));
  const until = async (check, ms) => { for (let t = 0; t < ms && !check(); t += 100) await sleep(100); return check(); };
  const state = JSON.parse(sessionStorage.getItem('tour') || '{}');
  const page = location.pathname;
  const r = {};
  if (page === '/index.html') {
    // The pages find the node only once it answers.
    r.start = await settle(api.invoke('start_node'));
    for (let i = 0; i < 300; i++) {
      const s = await settle(api.invoke('get_node_status'));
      if (s.ok && s.ok.running) break;
      await sleep(100);
    }
  } else if (page === '/menu') {
    r.title = document.title;
  } else if (page === '/veltrum/index.html') {
    await until(() => localStorage.getItem('zanvo.apiBase'), 15000);
    r.base = localStorage.getItem('zanvo.apiBase');
    r.shown = document.getElementById('vlt-node').textContent;
    r.health = await fetch('/health').then(x => x.text(), e => 'failed: ' + e);
    r.chain = await fetch('/chain/info').then(x => x.json(), e => 'failed: ' + e).then(j => j.height);
    r.loading = !!document.getElementById('vlt-loading');
    r.refused = await settle(api.invoke('plugin:window|close'));
  } else if (page === '/veltrum/veltrum/index.html') {
    r.base = localStorage.getItem('zanvo.apiBase');
    r.health = await fetch('/health').then(x => x.text(), e => 'failed: ' + e);
  } else if (page === '/explorer-old.html') {
    await until(() => /^#\d+$/.test(document.getElementById('s-height').textContent), 15000);
    await until(() => document.querySelectorAll('#blocks tbody tr').length > 0, 5000);
    r.height = document.getElementById('s-height').textContent;
    r.rpcAddress = document.getElementById('s-rpc').textContent;
    r.stored = localStorage.getItem('zanvo.explorer.apiBase');
    r.rows = document.querySelectorAll('#blocks tbody tr').length;
    r.rpc = await settle(api.invoke('rpc_bridge', {method: 'get_latest_block', params: null}));
  }
  r.bar = document.querySelectorAll('#zanvo-shell-nav').length;
  const home = document.getElementById('zvn-home');
  r.barButton = home ? getComputedStyle(home).backgroundColor : null;
  r.errors = window.__zshellErrors.slice();
  state[page] = r;
  sessionStorage.setItem('tour', JSON.stringify(state));
  const next = steps[steps.indexOf(page) + 1];
  if (next) location.href = next;
  else window.webkit.messageHandlers.zanvo_test.postMessage(JSON.stringify(state));
})();
)JS";

struct StopNodesOf {
  fs::path data_dir;
  ~StopNodesOf() {
    for (pid_t pid : processes_with_data_dir(data_dir)) kill(pid, SIGKILL);
  }
};

}  // namespace

// The pages know the node only at 127.0.0.1:8080, so the window runs in a
// network of its own where that port is free.
TEST(DesktopWindow, OwnPagesLoadAndReachTheNodeTheLauncherStarted) {
  ZTEST_REQUIRE(ztest::private_network_available(), "no network namespace can be made here");
  ztest::TempDir home;
  auto env = shell_env(home.path(), 8080);
  env["ZSHELL_TEST_P2P_PORT"] = "9080";
  std::ofstream(home.path() / "tour.js") << kTourScript;
  env["ZSHELL_TEST_SCRIPT"] = (home.path() / "tour.js").string();
  env["ZSHELL_TEST_SCREENSHOT"] = (home.path() / "explorer-old.png").string();
  StopNodesOf leftovers{home.path() / "share" / "com.zanvonetworkchain.node" / "node"};
  ShellRun run = run_under_xvfb(env, home.path(), {ZSHELL_TEST_HOST_PATH}, true);

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("🚀 Embedded node launched from"), std::string::npos) << run.out;
  auto r = report_of(run);
  ASSERT_TRUE(r.is_object()) << run.out << run.err;
  const std::string local = "http://127.0.0.1:8080";
  EXPECT_EQ(r["/index.html"]["start"], nlohmann::json({{"ok", "node available on " + local}}));
  for (const char* page : {"/index.html", "/veltrum/index.html", "/veltrum/veltrum/index.html", "/explorer-old.html"})
    EXPECT_EQ(r[page]["bar"], 1) << page;
  // The pages run clean and leave the bar's look alone.
  for (const char* page : {"/veltrum/index.html", "/veltrum/veltrum/index.html", "/explorer-old.html"}) {
    EXPECT_EQ(r[page]["errors"], nlohmann::json::array()) << page << ": " << r[page].dump();
    EXPECT_EQ(r[page]["barButton"], "rgba(0, 0, 0, 0)") << page;
  }

  const auto& current = r["/veltrum/index.html"];
  EXPECT_EQ(current["base"], local);
  EXPECT_EQ(current["shown"], local);
  EXPECT_EQ(current["health"], "OK") << current.dump();
  EXPECT_EQ(current["chain"], 0) << current.dump();
  EXPECT_EQ(current["loading"], false);
  EXPECT_EQ(current["refused"], nlohmann::json({{"err", "Command plugin:window|close not allowed by ACL"}}));
  // A route of the web app's own router, loaded afresh, is the start page.
  EXPECT_EQ(r["/menu"]["title"], "Zanvo Network Chain");
  EXPECT_EQ(r["/veltrum/veltrum/index.html"]["base"], local);
  EXPECT_EQ(r["/veltrum/veltrum/index.html"]["health"], "OK");

  const auto& explorer = r["/explorer-old.html"];
  EXPECT_EQ(explorer["stored"], local);
  EXPECT_EQ(explorer["rpcAddress"], local + "/jsonrpc");
  ASSERT_TRUE(explorer["rpc"]["ok"]["result"].is_object()) << explorer.dump();
  EXPECT_EQ(explorer["height"], "#" + std::to_string(explorer["rpc"]["ok"]["result"]["height"].get<std::uint64_t>()));
  EXPECT_GE(explorer["rows"], 1);

  fs::path shot = home.path() / "explorer-old.png";
  ASSERT_TRUE(fs::exists(shot)) << run.out;
  fs::create_directories(ZSHELL_ARTIFACT_DIR);
  fs::copy_file(shot, fs::path(ZSHELL_ARTIFACT_DIR) / "explorer-old.png", fs::copy_options::overwrite_existing);

  // The bases the pages chose are still there when the program starts again.
  std::ofstream(home.path() / "again.js")
      << "window.webkit.messageHandlers.zanvo_test.postMessage(JSON.stringify({app: localStorage.getItem("
         "'zanvo.apiBase'), explorer: localStorage.getItem('zanvo.explorer.apiBase')}));";
  env["ZSHELL_TEST_SCRIPT"] = (home.path() / "again.js").string();
  env.erase("ZSHELL_TEST_SCREENSHOT");
  ShellRun again = run_under_xvfb(env, home.path(), {ZSHELL_TEST_HOST_PATH}, true);
  EXPECT_EQ(report_of(again), nlohmann::json({{"app", local}, {"explorer", local}})) << again.out << again.err;
}

// The program as shipped, which reads no test settings: port 8080, the node
// program beside it, the user's folders.
TEST(ShippedDesktopProgram, StartsItsNodeShowsTheStartPageAndStopsThatNodeOnClose) {
  ZTEST_REQUIRE(ztest::private_network_available(), "no network namespace can be made here");
  ztest::TempDir home;
  auto env = display_env(home.path());
  fs::path data_dir = home.path() / "share" / "com.zanvonetworkchain.node" / "node";
  fs::path shot = home.path() / "app.png";
  StopNodesOf leftovers{data_dir};
  ShellRun run = run_under_xvfb(env, home.path(), {ZSHELL_APP_DRIVER_PATH, ZSHELL_APP_PATH, data_dir.string(), shot.string()},
                                true);

  nlohmann::json r;
  for (const auto& line : ztest::split_lines(run.out))
    if (line.rfind("APP-DRIVER ", 0) == 0) r = nlohmann::json::parse(line.substr(11), nullptr, false);
  ASSERT_TRUE(r.is_object()) << run.out << run.err;
  fs::path program = fs::path(ZSHELL_APP_PATH).parent_path() / "node" / "zanvo-network-chain";
  EXPECT_EQ(r["port_free_before"], true);
  EXPECT_EQ(r["window"], true);
  EXPECT_EQ(r["size"], nlohmann::json({1200, 800}));
  EXPECT_EQ(r["node_health"], 200) << r.dump();
  EXPECT_EQ(r["nodes_while_open"], 1) << r.dump();
  EXPECT_EQ(r["node_program"], fs::canonical(program).string());
  EXPECT_NE(run.out.find("🚀 Embedded node launched from " + program.string() + " with data dir " + data_dir.string()),
            std::string::npos)
      << run.out;
  EXPECT_EQ(r["start_page"], true) << r["pixels"].dump();
  EXPECT_EQ(r["screenshot"], true);
  EXPECT_EQ(r["ended_on_close"], true);
  EXPECT_EQ(r["exit_code"], 0) << run.err;
  EXPECT_EQ(r["nodes_after_close"], 0);
  EXPECT_EQ(r["node_health_after_close"], 0);
  if (fs::exists(shot)) {
    fs::create_directories(ZSHELL_ARTIFACT_DIR);
    fs::copy_file(shot, fs::path(ZSHELL_ARTIFACT_DIR) / "app.png", fs::copy_options::overwrite_existing);
  }
}

namespace {

// Runs in the top page: one call of its own, then a frame from an http page,
// which tries every way to the commands and reports what it got.
constexpr const char* kFramingScript = R"JS(
(async function(){
  const api = window.__ZANVO_DESKTOP__;
  const settle = (p) => p.then(v => ({ok: v}), e => ({err: String(e)}));
  const r = {};
  r.top = await settle(api.invoke('get_node_status'));
  r.appName = await settle(api.invoke('plugin:app|name'));
  const reported = new Promise(res => addEventListener('message', e => {
    if (e.origin !== 'FRAME_ORIGIN') return;
    let data = null;
    try { data = JSON.parse(e.data); } catch (x) {}
    if (data && 'api' in data) res(data);
  }));
  const frame = document.createElement('iframe');
  frame.src = 'FRAME_ORIGIN/frame.html';
  document.body.appendChild(frame);
  r.frame = await Promise.race([reported, new Promise(res => setTimeout(() => res('no report'), 20000))]);
  await new Promise(res => setTimeout(res, 1500));  // anything the frame set off has had its time
  window.webkit.messageHandlers.zanvo_test.postMessage(JSON.stringify(r));
})();
)JS";

// The framed page: the handler of the window, the API of its parent, events
// on its parent's document, a message to its parent.
constexpr const char* kFramedPage = R"HTML(<!doctype html><html><body><script>
(async function(){
  const attempt = async (f) => { try { return {ok: await f()}; } catch (e) { return {err: String(e)}; } };
  const r = {};
  r.api = typeof window.__ZANVO_DESKTOP__;
  r.handler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zanvo);
  r.direct = await attempt(() => window.webkit.messageHandlers.zanvo.postMessage(
      {cmd: 'get_node_status', args: {}, frame: 'zanvo://localhost/index.html', top: true}));
  r.viaParent = await attempt(() => parent.__ZANVO_DESKTOP__.invoke('rest_bridge', {url: '/from-frame'}));
  r.viaParentDocument = await attempt(() => parent.document.dispatchEvent(new CustomEvent('zanvo-shell-call',
      {detail: JSON.stringify({id: 99, cmd: 'rest_bridge', args: {url: '/from-frame'}})})));
  parent.postMessage(JSON.stringify({id: 98, cmd: 'rest_bridge', args: {url: '/from-frame'}}), '*');
  parent.postMessage(JSON.stringify(r), '*');
})();
</script></body></html>)HTML";

}  // namespace

// Commands are admitted by the frame that sends them: a page framed inside one
// of ours reaches none, whichever way it tries; the top frame is served.
TEST(DesktopWindow, AFramedPageReachesNoCommand) {
  zshell_test::FakeHttpServer fake([](const zshell_test::SeenRequest& seen) {
    if (auto asked_by_the_launcher = zshell_test::node_answer(seen)) return *asked_by_the_launcher;
    if (seen.target == "/frame.html") return zshell_test::FakeAnswer{200, kFramedPage, {}, "text/html"};
    if (seen.target == "/chain/info") return zshell_test::json_answer(R"({"height":7})");
    return zshell_test::json_answer(R"({"error":"none"})", 404);
  });
  ztest::TempDir home;
  auto env = shell_env(home.path(), fake.port());  // the fake also answers as the node
  std::string script = kFramingScript;
  for (std::size_t at; (at = script.find("FRAME_ORIGIN")) != std::string::npos;) script.replace(at, 12, fake.base_url());
  std::ofstream(home.path() / "framing.js") << script;
  env["ZSHELL_TEST_SCRIPT"] = (home.path() / "framing.js").string();
  ShellRun run = run_under_xvfb(env, home.path());

  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto r = report_of(run);
  ASSERT_TRUE(r.is_object()) << run.out << run.err;
  EXPECT_EQ(r["top"]["ok"]["running"], true) << r.dump();
  EXPECT_EQ(r["top"]["ok"]["height"], 7);
  EXPECT_EQ(r["appName"], nlohmann::json({{"ok", "Zanvo Network Chain"}}));
  const auto& framed = r["frame"];
  ASSERT_TRUE(framed.is_object()) << r.dump();
  EXPECT_EQ(framed["api"], "undefined");
  EXPECT_EQ(framed["handler"], false);
  for (const char* way : {"direct", "viaParent", "viaParentDocument"})
    EXPECT_TRUE(framed[way].contains("err")) << way << ": " << framed.dump();
  // The node heard the top frame's one call, and nothing from the frame.
  std::vector<std::string> asked;
  for (const auto& seen : fake.requests())
    if (seen.target != "/frame.html" && !zshell_test::node_answer(seen)) asked.push_back(seen.target);
  EXPECT_EQ(asked, std::vector<std::string>({"/chain/info"})) << r.dump();
}

namespace {

// Runs on every load: calls answered inside the call (the program's name) and
// by the workers (the node's status) side by side, then the page loads again.
constexpr const char* kBurstScript = R"JS(
(async function(){
  const api = window.__ZANVO_DESKTOP__;
  const state = JSON.parse(sessionStorage.getItem('burst') || '{"loads":0,"names":0,"statuses":0}');
  const calls = [];
  for (let i = 0; i < 25; i++) {
    calls.push(api.invoke('plugin:app|name').then(v => v === 'Zanvo Network Chain' && 'names', () => null));
    calls.push(api.invoke('get_node_status').then(v => v.running && v.height === 7 && 'statuses', () => null));
  }
  for (const kind of await Promise.all(calls)) if (kind) state[kind]++;
  state.loads++;
  sessionStorage.setItem('burst', JSON.stringify(state));
  if (state.loads < 5) location.reload();
  else window.webkit.messageHandlers.zanvo_test.postMessage(JSON.stringify(state));
})();
)JS";

}  // namespace

// Many answers, given at once and from the workers, across page loads: each
// reaches its page and the program lives on.
TEST(DesktopWindow, ManyCallsAcrossPageLoadsAreAllAnswered) {
  zshell_test::FakeHttpServer node([](const zshell_test::SeenRequest& seen) {
    return zshell_test::node_answer(seen).value_or(zshell_test::json_answer(R"({"height":7})"));
  });
  ztest::TempDir home;
  auto env = shell_env(home.path(), node.port());
  std::ofstream(home.path() / "burst.js") << kBurstScript;
  env["ZSHELL_TEST_SCRIPT"] = (home.path() / "burst.js").string();
  ShellRun run = run_under_xvfb(env, home.path());

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(report_of(run), nlohmann::json({{"loads", 5}, {"names", 125}, {"statuses", 125}})) << run.out << run.err;
}

namespace {

// The program this test started: the process running `exe` with this home
// whose parent is not one too. The program's own children (its node between
// fork and exec, a web process about to start) run the same executable with
// the same environment for a moment; its parent is xvfb-run.
pid_t program_of(const fs::path& home, const std::string& exe) {
  const std::string wanted_home = "HOME=" + home.string();
  std::map<pid_t, pid_t> parent_of;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != fs::path(exe)) continue;
    if (ztest::read_file(entry.path() / "environ").find(wanted_home + '\0') == std::string::npos) continue;
    const std::string stat = ztest::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    parent_of[std::stoi(name)] = parent;
  }
  for (const auto& [pid, parent] : parent_of)
    if (!parent_of.count(parent)) return pid;
  return -1;
}

// The program once it has made sure a node answers on `node_port` (its own or
// one already there): its setup hook has run by then.
pid_t wait_for_program(const fs::path& home, std::uint16_t node_port) {
  for (int waited = 0; waited < 600; ++waited) {
    if (zshell::probe_port("127.0.0.1", node_port, 100ms)) {
      const std::string out = ztest::read_file(home / "stdout.txt");
      const bool set_up = out.find("Embedded node launched") != std::string::npos ||
                          out.find("Embedded node already reachable") != std::string::npos;
      if (pid_t program = program_of(home, ZSHELL_TEST_HOST_PATH); set_up && program > 0) return program;
    }
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

bool nodes_gone_within(const fs::path& data_dir, std::uint16_t node_port, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (processes_with_data_dir(data_dir).empty() && !zshell::probe_port("127.0.0.1", node_port, 100ms)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace

// SIGTERM or SIGINT ends the program as closing its window does: the node it
// started stops with it. Both at once close the window once, and GObject
// never hears of a window already gone. The program must still run when each
// signal is sent: one that ended on its own is a failure.
TEST(DesktopWindow, TermAndInterruptStopTheNodeItStarted) {
  const struct {
    const char* name;
    std::vector<int> signals;
  } cases[] = {{"SIGTERM", {SIGTERM}}, {"SIGINT", {SIGINT}}, {"SIGTERM and SIGINT", {SIGTERM, SIGINT}}};
  for (const auto& signal_case : cases) {
    SCOPED_TRACE(signal_case.name);
    ztest::TempDir home;
    auto node_port = ztest::free_port();
    auto env = shell_env(home.path(), node_port);
    const fs::path data_dir = home.path() / "share" / "com.zanvonetworkchain.node" / "node";
    StopNodesOf leftovers{data_dir};
    auto running = std::async(std::launch::async, [&] { return run_under_xvfb(env, home.path()); });
    const pid_t program = wait_for_program(home.path(), node_port);
    ASSERT_GT(program, 0) << "the program or its node did not start";
    ASSERT_FALSE(processes_with_data_dir(data_dir).empty());
    for (const int signal_number : signal_case.signals)
      ASSERT_EQ(::kill(program, signal_number), 0) << "the program ended before it was asked to: " << std::strerror(errno);
    const ShellRun run = running.get();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find("GLib-GObject-"), std::string::npos) << run.err;
    EXPECT_TRUE(processes_with_data_dir(data_dir).empty());
    EXPECT_FALSE(zshell::probe_port("127.0.0.1", node_port, 500ms));
  }
}

// However the program ends without its own handlers (SIGKILL; its session
// ending, which sends SIGTERM to its whole process group and takes its display
// away), the node it started is gone within 5 s. A node it found already
// running is left alone.
TEST(DesktopWindow, TheNodeItStartedEndsWithTheProgramHoweverItEnds) {
  const struct {
    const char* name;
    bool group;  // SIGTERM to the process group (xvfb-run, Xvfb, the program), else SIGKILL to the program
    bool node_already_there;
  } cases[] = {{"SIGKILL to the program", false, false},
               {"SIGTERM to its process group under a virtual display", true, false},
               {"SIGKILL, with a node it did not start", false, true},
               {"SIGTERM to its process group, with a node it did not start", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ztest::NodeProcess> bystander;
    if (c.node_already_there) {
      bystander.emplace();
      ASSERT_TRUE(bystander->wait_for_health());
    }
    ztest::TempDir home;
    const std::uint16_t node_port = bystander ? bystander->port() : ztest::free_port();
    auto env = shell_env(home.path(), node_port);
    const fs::path data_dir = home.path() / "share" / "com.zanvonetworkchain.node" / "node";
    StopNodesOf leftovers{data_dir};
    auto running = std::async(std::launch::async, [&] { return run_under_xvfb(env, home.path()); });
    const pid_t program = wait_for_program(home.path(), node_port);
    ASSERT_GT(program, 0) << "the program or its node did not start";
    ASSERT_EQ(processes_with_data_dir(data_dir).empty(), c.node_already_there);
    ASSERT_EQ(::kill(c.group ? -::getpgid(program) : program, c.group ? SIGTERM : SIGKILL), 0) << std::strerror(errno);
    if (bystander) {
      const ShellRun run = running.get();
      EXPECT_TRUE(bystander->running()) << run.err;
      EXPECT_EQ(bystander->get("/health").status, 200);
    } else {
      EXPECT_TRUE(nodes_gone_within(data_dir, node_port, 5s));
      running.get();
    }
  }
}
