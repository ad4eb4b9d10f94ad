/*
 * Takes one page call from admission to its reply. A call that passes the admission check goes by
 * its name either to the plug-in commands, answered on the calling thread, or to the application
 * commands. Of these, starting the node also runs on the calling thread, while the others are
 * handed to the executor as tasks once any arguments they need are checked. The tasks keep a
 * reference to the services, so that object must outlive them.
 */
#include "core/dispatch.hpp"

#include "core/acl.hpp"
#include "core/settings.hpp"

namespace zshell {
namespace {

// Dumping a JSON string adds the quotes and escapes: a"b becomes "a\"b".
std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }

// A success value is JSON text already and passes unchanged; only the plain error text needs
// quoting.
void answer(const ReplyFn& reply, const Result<std::string>& outcome) {
  if (outcome) {
    reply(true, *outcome);
  } else {
    reply(false, json_text(outcome.error()));
  }
}

// The argument error names the key, the command and the reason.
std::optional<std::string> argument_error(const PageCall& call, const std::string& key, bool must_be_text) {
  std::string head = "invalid args `" + key + "` for command `" + call.command + "`: ";
  // This must come before the lookup below, because indexing a const JSON object with an absent
  // key is undefined.
  if (!call.args.is_object() || !call.args.contains(key))
    return head + "command " + call.command + " missing required key " + key;
  // Without must_be_text, presence is enough: a params value of null passes.
  if (must_be_text && !call.args[key].is_string())
    return head + "invalid type: " + std::string(call.args[key].type_name()) + ", expected a string";
  return std::nullopt;
}

// Each task gets its own copy of what it needs: nothing is shared between calls.
void run_task(const CommandServices& services, std::function<Result<std::string>()> command, const ReplyFn& reply) {
  // The reply is copied and the command moved in, since the executor may run the task after this
  // function has returned.
  services.executor([command = std::move(command), reply]() { answer(reply, command()); });
}

Result<std::string> plugin_command(const CommandServices& services, const PageCall& call) {
  std::string_view name = call.command;
  if (name == "plugin:app|name") return json_text(std::string(kProductTitle));
  if (name == "plugin:app|version") return json_text(std::string(kVersion));
  if (name == "plugin:app|identifier") return json_text(std::string(kIdentifier));
  if (name == "plugin:shell|open") {
    std::string target = call.args.is_object() ? call.args.value("path", std::string()) : std::string();
    if (!open_target_allowed(target)) return fail("the target " + target + " is not allowed to be opened");
    if (!services.open_uri || !services.open_uri(target)) return fail("the target " + target + " could not be opened");
    return std::string("null");
  }
  // Without an autostart function these names fall through to the "not supported" failure.
  if (services.autostart && (name == "plugin:autostart|enable" || name == "plugin:autostart|disable" ||
                             name == "plugin:autostart|is_enabled")) {
    // Empty asks for the state, a value changes it. For disable, change holds false but still
    // counts as set, so the answer is null; is_enabled answers true or false.
    std::optional<bool> change;
    if (name != "plugin:autostart|is_enabled") change = name == "plugin:autostart|enable";
    auto state = services.autostart(change);
    if (!state) return fail(state.error());
    return change ? std::string("null") : nlohmann::json(*state).dump();
  }
  return fail("Command " + call.command + " not supported on this platform");
}

}  // namespace

// True means the name was recognised, even if its reply is a failure or still to come from a task;
// false means nothing was replied.
bool dispatch_shell_command(const CommandServices& services, const PageCall& call, const ReplyFn& reply) {
  const std::string& name = call.command;
  if (name == "start_node") {
    // Kept off the executor: the node would get its parent-death signal when the worker thread
    // that started it ended.
    auto started = services.launcher->start_embedded_node();
    if (started) {
      reply(true, json_text("node available on " + services.node.base_url));
    } else {
      reply(false, json_text(started.error()));
    }
    return true;
  }
  if (name == "rpc_bridge") {
    auto error = argument_error(call, "method", true);
    // Checked only when method passed, so the page hears of the first bad argument.
    if (!error) error = argument_error(call, "params", false);
    if (error) {
      reply(false, json_text(*error));
      return true;
    }
    run_task(services,
             [&services, method = call.args["method"].get<std::string>(), params = call.args["params"]]() {
               return rpc_bridge(*services.make_client(), services.node, method, params);
             },
             reply);
    return true;
  }
  if (name == "rest_bridge") {
    if (auto error = argument_error(call, "url", true)) {
      reply(false, json_text(*error));
      return true;
    }
    run_task(services,
             [&services, url = call.args["url"].get<std::string>()]() {
               return rest_bridge(*services.make_client(), services.node, url);
             },
             reply);
    return true;
  }
  if (name == "get_node_status") {
    run_task(services, [&services]() { return get_node_status(*services.make_client(), services.node); }, reply);
    return true;
  }
  if (name == "check_update") {
    run_task(services,
             [&services]() { return check_update(*services.make_client(), services.updater, services.err_line); },
             reply);
    return true;
  }
  if (name == "install_update") {
    run_task(services,
             [&services]() {
               // The local keeps the installer alive until install_update returns.
               auto installer = services.make_installer();
               return install_update(*services.make_client(), services.updater, *installer);
             },
             reply);
    return true;
  }
  return false;
}

void handle_page_call(const CommandServices& services, const PageCall& call, const ReplyFn& reply) {
  if (!call.top_frame || !command_admitted(call.command, call.origin, call.window)) {
    reply(false, json_text("Command " + call.command + " not allowed by ACL"));
    return;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (call.command.rfind("plugin:", 0) == 0) {
    answer(reply, plugin_command(services, call));
    return;
  }
  if (!dispatch_shell_command(services, call, reply)) reply(false, json_text("Command " + call.command + " not found"));
}

}  // namespace zshell
