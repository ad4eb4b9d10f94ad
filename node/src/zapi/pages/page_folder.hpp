#pragma once
// The page folder: a file there replaces the built-in copy of a page, looked
// up anew on every request so that edits show without a restart.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zapi::pages {

/// Larger folder files are passed over for the built-in copy.
inline constexpr std::uintmax_t kMaxPageFileBytes = 4u << 20;

/// The three page-folder candidates, in the order they are tried.
struct PageFolders {
  std::optional<std::string> public_dir;  // PUBLIC_DIR, when set to valid UTF-8
  std::filesystem::path working_public;   // "./public"
  std::filesystem::path build_time;       // the build-time page folder
};

/// The candidates, PUBLIC_DIR as the node read it at start-up.
PageFolders page_folders(std::optional<std::string> public_dir);

/// The build-time page folder compiled into the program.
std::string_view build_time_page_folder();

/// The folder a page is read from: the first candidate whose path exists (any
/// kind of entry), else the build-time folder, used without a check.
std::filesystem::path choose_page_folder(const PageFolders& folders);

/// The text of a page: the folder file of that name when it can be read, is
/// valid UTF-8, not larger than kMaxPageFileBytes and, links resolved, inside
/// the folder (itself resolved); otherwise the built-in copy. Never fails.
std::string read_page_in(const PageFolders& folders, std::string_view file_name, std::string_view builtin);

}  // namespace zapi::pages
