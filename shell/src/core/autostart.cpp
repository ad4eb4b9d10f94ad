/*
 * Writes, removes or merely looks up the desktop entry that starts the program at login. With no
 * value in enable, nothing is changed and the current state is reported.
 */
#include "core/autostart.hpp"

#include <fstream>

#include "core/settings.hpp"

namespace zshell {

std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home) {
  return config_home / "autostart" / (std::string(kIdentifier) + ".desktop");
}

Result<bool> autostart_entry(std::optional<bool> enable, const std::filesystem::path& config_home,
                             const std::filesystem::path& program) {
  auto path = autostart_entry_path(config_home);
  std::error_code ec;
  if (enable && *enable) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
    // The entry is written beside its final place and then renamed over it, so a failed write
    // leaves an existing entry as it was.
    auto temporary = path;
    temporary += ".tmp";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << "[Desktop Entry]\nType=Application\nName=" << kProductTitle << "\nExec=\"" << program.string()
          << "\"\nX-GNOME-Autostart-enabled=true\n";
      if (!out) return fail("the autostart entry could not be written at " + path.string());
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) return fail(ec.message());
  } else if (enable) {
    // Removing an entry that does not exist is no error, so switching off twice succeeds.
    std::filesystem::remove(path, ec);
    if (ec) return fail(ec.message());
  }
  return std::filesystem::exists(path, ec);
}

}  // namespace zshell
