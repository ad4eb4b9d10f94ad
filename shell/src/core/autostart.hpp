#pragma once
// Start at login on Linux desktops: an XDG autostart entry for the program.
#include <filesystem>
#include <optional>

#include "core/result.hpp"

namespace zshell {

/// "{config home}/autostart/{identifier}.desktop".
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home);

/// Switches the entry on or off when asked, then answers whether it is on.
Result<bool> autostart_entry(std::optional<bool> enable, const std::filesystem::path& config_home,
                             const std::filesystem::path& program);

}  // namespace zshell
