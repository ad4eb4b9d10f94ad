#include "zapi/pages/page_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ztypes/utf8.hpp"

namespace zapi::pages {

namespace fs = std::filesystem;

std::string_view build_time_page_folder() { return ZNC_PAGE_DIR; }

PageFolders page_folders(std::optional<std::string> public_dir) {
  PageFolders folders;
  folders.public_dir = std::move(public_dir);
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

// True when `path` is `folder` or lies below it; both are real paths.
bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing "" of a path ending in "/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Reads a regular file whose real path lies inside the folder's real path, so
// that a link in the folder cannot publish a file from elsewhere. The check
// is made on the opened file, so swapping a link after it cannot get around it.
std::optional<std::string> read_small_file(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // Non-blocking, so that a named pipe does not hold the request.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const fs::path real_file = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !lies_within(real_file, real_folder)) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > kMaxPageFileBytes) return std::nullopt;
  std::string text;
  // One byte more than the size: a file that grew since is passed over.
  text.resize(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size) return std::nullopt;
  text.resize(got);
  return text;
}

}  // namespace

fs::path choose_page_folder(const PageFolders& folders) {
  if (folders.public_dir && path_exists(*folders.public_dir)) return *folders.public_dir;
  if (path_exists(folders.working_public)) return folders.working_public;
  return folders.build_time;
}

std::string read_page_in(const PageFolders& folders, std::string_view file_name, std::string_view builtin) {
  const fs::path folder = choose_page_folder(folders);
  auto text = read_small_file(folder, folder / fs::path(file_name));
  if (!text || !ztypes::check_utf8(*text).ok()) return std::string(builtin);
  return std::move(*text);
}

}  // namespace zapi::pages
