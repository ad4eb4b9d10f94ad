#pragma once
// Routes a page's command call: admission, the six application commands
// (start_node inline, the others as tasks), the plug-in commands this
// platform implements, and the texts of refusals.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "core/bridge.hpp"
#include "core/launcher.hpp"
#include "core/update.hpp"

namespace zshell {

struct PageCall {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string origin;            // the URI of the frame that sent the call
  std::string window = "main";   // the calling window's label
  bool top_frame = true;         // sent by the window's top frame, not a frame inside it
};

/// Answers the page once: ok with the JSON text of the value, or not ok with
/// the JSON text of the failure string.
using ReplyFn = std::function<void(bool ok, const std::string& json_text)>;
/// Runs a task; inline in tests, on a worker pool in the program.
using Executor = std::function<void(std::function<void()>)>;

struct CommandServices {
  NodeLauncher* launcher = nullptr;
  NodeEndpoint node;
  std::function<std::unique_ptr<HttpClient>()> make_client;
  UpdaterSettings updater;
  std::function<std::unique_ptr<Installer>()> make_installer;
  std::function<void(const std::string&)> err_line;
  Executor executor;
  /// Hands an allowed target to the system's browser, mail or telephone handler.
  std::function<bool(const std::string&)> open_uri;
  /// The start-at-login entry (autostart); nothing when unavailable.
  std::function<Result<bool>(std::optional<bool> enable)> autostart;
};

/// The application commands; false when the name is none of the six.
bool dispatch_shell_command(const CommandServices& services, const PageCall& call, const ReplyFn& reply);

/// Every page call goes through here and is answered exactly once.
void handle_page_call(const CommandServices& services, const PageCall& call, const ReplyFn& reply);

}  // namespace zshell
