// zanvo_network_chain_app: the desktop program. Builds its context on a
// thread with an 8 MiB stack, opens the window "main", makes sure a node
// answers (the setup hook), then runs the GTK event loop. Closing the window,
// or SIGTERM or SIGINT, stops the node this program started, and only that;
// should the program end any other way (killed, crashed, its display gone),
// that node ends with it all the same (see the launcher).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/autostart.hpp"
#include "core/embedded.hpp"
#include "core/settings.hpp"
#include "core/worker_pool.hpp"
#include "gtk/shell_window.hpp"

namespace {

using namespace zshell;

struct AppContext {
  AssetTable assets{{}};
  std::string policy;
};

AppContext* generate_app_context() {
  auto* context = new AppContext{AssetTable(embedded_assets()), content_security_policy()};
  return context;
}

AppContext* build_context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8388608);
  pthread_t thread;
  AppContext* context = nullptr;
  int error = pthread_create(
      &thread, &attributes,
      [](void* out) -> void* {
        *static_cast<AppContext**>(out) = generate_app_context();
        return nullptr;
      },
      &context);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(error) << std::endl;
    std::abort();
  }
  pthread_join(thread, nullptr);
  return context;
}

std::filesystem::path user_folder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / fallback;
}

#ifdef ZSHELL_TEST_HOST
std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  LaunchSettings launch = production_launch_settings();
  NodeEndpoint node;
  UpdaterSettings updater{std::string(updater_endpoint()), std::string(updater_pubkey()), std::string(kVersion)};
#ifdef ZSHELL_TEST_HOST
  if (const char* port = std::getenv("ZSHELL_TEST_NODE_PORT")) {
    launch.probe_port = static_cast<std::uint16_t>(std::stoi(port));
    node.port = port;
    node.base_url = "http://127.0.0.1:" + node.port;
  }
  if (const char* dir = std::getenv("ZSHELL_TEST_RESOURCE_DIR")) launch.resource_dir = dir;
  for (auto& [key, value] : launch.node_env) {
    if (key == "PORT") value = node.port;
    if (key == "P2P_PORT") value = env_or("ZSHELL_TEST_P2P_PORT", value);
    if (key == "SEED_PEERS") value = env_or("ZSHELL_TEST_SEED_PEERS", value);
  }
  updater.endpoint = env_or("ZSHELL_TEST_UPDATER_ENDPOINT", updater.endpoint);
#endif

  AppContext* context = build_context_on_large_stack();

  // Static: GTK ends the process with exit() when its display goes, and the
  // launcher's destructor then stops the node it started.
  static NodeLauncher launcher(launch);
  // main never returns (it ends with _exit), so what the window's callbacks
  // and the workers reach lives as long as they do.
  WorkerPool pool(4);
  CommandServices services;
  services.launcher = &launcher;
  services.node = node;
  services.make_client = [] { return make_curl_client(); };
  services.updater = updater;
  std::string update_folder = (user_folder("XDG_CACHE_HOME", ".cache") / kIdentifier / "updates").string();
  services.make_installer = [update_folder] { return std::make_unique<SavingInstaller>(update_folder); };
  services.err_line = [](const std::string& line) { std::cerr << line << std::endl; };
  services.executor = [&pool](std::function<void()> task) { pool.post(std::move(task)); };
  services.open_uri = gtk::open_with_system;
  services.autostart = [](std::optional<bool> enable) {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    return autostart_entry(enable, user_folder("XDG_CONFIG_HOME", ".config"), program);
  };

  gtk::WindowSettings window_settings;
  window_settings.services = &services;
  window_settings.assets = &context->assets;
  window_settings.policy = context->policy;
  window_settings.webview_data_dir = user_folder("XDG_DATA_HOME", ".local/share") / kIdentifier / "webview";
  window_settings.webview_cache_dir = user_folder("XDG_CACHE_HOME", ".cache") / kIdentifier / "webview";
  window_settings.on_closed = [&launcher] { launcher.stop_started_nodes(); };
#ifdef ZSHELL_TEST_HOST
  gtk::ShellWindow* test_window = nullptr;
  if (const char* script = std::getenv("ZSHELL_TEST_SCRIPT")) {
    window_settings.test_script = read_text(script);
    // Errors and refused content of every page, kept for the test script.
    window_settings.test_start_script = R"JS(
window.__zshellErrors = [];
addEventListener('error', function (e) { __zshellErrors.push('error: ' + e.message); });
addEventListener('unhandledrejection', function (e) { __zshellErrors.push('rejection: ' + String(e.reason)); });
document.addEventListener('securitypolicyviolation', function (e) {
  // The bar's own style element has no nonce; a user style sheet stands in for it.
  var t = e.target;
  if (t && t.tagName === 'STYLE' && t.textContent.indexOf('#zanvo-shell-nav') === 0) return;
  __zshellErrors.push('refused: ' + e.violatedDirective + ' ' + e.blockedURI);
});
)JS";
    window_settings.on_test_report = [&test_window](const std::string& report) {
      std::cout << "ZSHELL-TEST-REPORT " << report << std::endl;
      std::string shot = env_or("ZSHELL_TEST_SCREENSHOT", "");
      if (shot.empty()) {
        gtk::close_window(test_window);
        return;
      }
      gtk::save_snapshot(test_window, shot, [window = test_window](bool saved) {
        std::cout << "ZSHELL-TEST-SCREENSHOT " << (saved ? "saved" : "failed") << std::endl;
        gtk::close_window(window);
      });
    };
  }
#endif

  gtk::ShellWindow* window = gtk::create_main_window(std::move(window_settings));
#ifdef ZSHELL_TEST_HOST
  test_window = window;
#endif

  // The setup hook: a node must answer, or the program ends here, with
  // status 1: a refusal it has explained is no crash (no core dump).
  auto started = launcher.start_embedded_node();
  if (!started) {
    std::cerr << "Failed to setup app: error encountered during setup hook: " << started.error() << std::endl;
    std::cout.flush();
    std::fflush(stdout);
    _exit(1);
  }

  // Asked to end (SIGTERM, SIGINT): as when the window is closed, the node
  // this program started stops with it.
  for (int signal_number : {SIGTERM, SIGINT})
    g_unix_signal_add(
        signal_number,
        [](gpointer shell) -> gboolean {
          gtk::close_window(static_cast<gtk::ShellWindow*>(shell));
          return G_SOURCE_REMOVE;
        },
        window);

  gtk::show_start_page(window);
  gtk_main();
  // Tasks still waiting on the node belong to the closed window: end at once.
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  _exit(0);
}
