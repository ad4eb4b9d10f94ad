#pragma once
// The platform layer on Linux: one GTK window with a WebKitGTK web view that
// shows the embedded pages over the "zanvo" scheme and passes their command
// calls to the core. Another platform's web view plugs in at this seam.
#include <filesystem>
#include <functional>
#include <string>

#include "core/assets.hpp"
#include "core/dispatch.hpp"

namespace zshell::gtk {

struct WindowSettings {
  const CommandServices* services = nullptr;
  const AssetTable* assets = nullptr;
  std::string policy;
  /// Local storage and the web view's caches persist here.
  std::filesystem::path webview_data_dir;
  std::filesystem::path webview_cache_dir;
  /// Runs once the window is gone, before the event loop ends.
  std::function<void()> on_closed;
  /// Test host only: a script evaluated whenever a page has loaded; it
  /// reports through window.webkit.messageHandlers.zanvo_test. The start
  /// script runs at the start of every document, before the page's own.
  std::string test_script;
  std::string test_start_script;
  std::function<void(const std::string& report)> on_test_report;
};

class ShellWindow;

/// Creates the window "main" (1200×800, centred, titled) and its web view; no page yet.
ShellWindow* create_main_window(WindowSettings settings);
/// Loads "zanvo://localhost/index.html" and shows the window.
void show_start_page(ShellWindow* window);
/// Closes the window as the user would; nothing once it is closing or gone.
void close_window(ShellWindow* window);
/// Writes a PNG of the visible page; done(false) when it could not.
void save_snapshot(ShellWindow* window, const std::string& path, std::function<void(bool)> done);

/// Hands a target to the system's default handler (browser, mail, telephone).
bool open_with_system(const std::string& target);

}  // namespace zshell::gtk
