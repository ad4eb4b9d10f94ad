#pragma once
// Which framework and plug-in commands a page may call. Every grant is for
// pages of the window "main" served by the program's own asset scheme.
#include <string>
#include <string_view>
#include <vector>

namespace zshell {

/// The granted "plugin:{group}|{command}" names, sorted.
const std::vector<std::string>& granted_plugin_commands();

/// True when the call comes from one of our own pages: the asset scheme's
/// host, in the window "main". Remote pages shown in the window get nothing.
bool from_local_page(std::string_view origin_uri, std::string_view window_label);

/// Admission of a command name from a page, from local pages only: every
/// "plugin:" name in the granted table, and any other name (the dispatcher
/// runs only the application's own commands and answers others "not found").
bool command_admitted(std::string_view name, std::string_view origin_uri, std::string_view window_label);

/// The rule of "plugin:shell|open" and of links handed to the system:
/// mailto:, tel:, http:// and https:// targets only.
bool open_target_allowed(const std::string& target);

}  // namespace zshell
