/*
 * Decides whether a page may run a named command and whether a link may be handed to the system. A
 * command is judged in two steps: the page's origin and window label come first, then a name
 * starting with "plugin:" is looked up in a sorted table, which is built on first use and kept
 * until the program ends. Links go through a separate pattern that shares nothing with the table.
 */
#include "core/acl.hpp"

#include <algorithm>
#include <regex>

#include "core/settings.hpp"

namespace zshell {
namespace {

struct Group {
  std::string_view name;
  std::vector<std::string_view> commands;
};

// Joins group and command into one name, so "shell" with "open" becomes "plugin:shell|open". A
// command listed under several groups, such as "is_enabled", gives a separate entry for each
// group.
std::vector<std::string> build_table() {
  const std::vector<Group> groups = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "runtime_version",
               "version"}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                  "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                  "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                  "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                  "primary_monitor", "scale_factor", "theme", "title"}},
  };
  std::vector<std::string> table;
  for (const auto& group : groups)
    for (auto command : group.commands)
      table.push_back("plugin:" + std::string(group.name) + "|" + std::string(command));
  // The lookup is a binary search and relies on this order, so a new command may be added anywhere
  // in the groups above.
  std::sort(table.begin(), table.end());
  return table;
}

}  // namespace

const std::vector<std::string>& granted_plugin_commands() {
  static const std::vector<std::string> table = build_table();
  return table;
}

bool from_local_page(std::string_view origin_uri, std::string_view window_label) {
  std::string prefix = std::string(kAssetScheme) + "://" + std::string(kAssetHost);
  // substr shortens its result when the origin is shorter than the prefix, so such an origin
  // compares unequal instead of throwing.
  if (window_label != kWindowLabel || origin_uri.substr(0, prefix.size()) != prefix) return false;
  // The host must end there: "zanvo://localhost.evil/" is another host.
  std::string_view rest = origin_uri.substr(prefix.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool command_admitted(std::string_view name, std::string_view origin_uri, std::string_view window_label) {
  if (!from_local_page(origin_uri, window_label)) return false;
  // Seven is the length of "plugin:". A shorter name gives a shorter piece here and is treated as
  // a plain command name.
  if (name.substr(0, 7) == "plugin:") {
    const auto& table = granted_plugin_commands();
    return std::binary_search(table.begin(), table.end(), name);
  }
  return true;
}

bool open_target_allowed(const std::string& target) {
  static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", std::regex::ECMAScript);
  return std::regex_search(target, rule);
}

}  // namespace zshell
