#include "zapi/pages/page_folder.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "ztypes/utf8.hpp"

namespace zapi::pages {

namespace fs = std::filesystem;

std::string_view build_time_page_folder() { return ZNC_PAGE_DIR; }

PageFolders current_page_folders() {
  PageFolders folders;
  if (const char* value = std::getenv("PUBLIC_DIR"); value != nullptr && ztypes::check_utf8(value).ok()) {
    folders.public_dir = value;
  }
  folders.working_public = "./public";
  folders.build_time = fs::path(build_time_page_folder());
  return folders;
}

namespace {

// A metadata query that succeeds, whatever kind of entry it finds.
bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxPageFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(static_cast<std::size_t>(size));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.gcount() != static_cast<std::streamsize>(text.size())) return std::nullopt;
  // The file may have grown since the size was read: such a file is passed over.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return text;
}

}  // namespace

fs::path choose_page_folder(const PageFolders& folders) {
  if (folders.public_dir && path_exists(*folders.public_dir)) return *folders.public_dir;
  if (path_exists(folders.working_public)) return folders.working_public;
  return folders.build_time;
}

std::string read_page_in(const PageFolders& folders, std::string_view file_name, std::string_view builtin) {
  const fs::path path = choose_page_folder(folders) / fs::path(file_name);
  auto text = read_small_file(path);
  if (!text || !ztypes::check_utf8(*text).ok()) return std::string(builtin);
  return std::move(*text);
}

std::string read_page(std::string_view file_name, std::string_view builtin) {
  return read_page_in(current_page_folders(), file_name, builtin);
}

}  // namespace zapi::pages
