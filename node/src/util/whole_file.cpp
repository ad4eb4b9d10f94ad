#include "util/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <filesystem>

namespace util {
namespace {

constexpr std::string_view kTemporaryInfix = ".new-";
constexpr std::size_t kTemporaryTail = 6;  // the characters mkstemp puts in place of "XXXXXX"

// Writes all of `text` to `fd` with mode `mode` and flushes it to disk;
// closes it either way.
int write_all_and_close(int fd, std::string_view text, mode_t mode) {
  (void)::fchmod(fd, mode);  // as the caller asks, whatever the umask or mkostemp's 0600
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return error;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  return ::close(fd) == 0 ? 0 : errno;
}

// A new file beside `path` holding all of `text` on disk, named in `temp`.
int write_temporary(const std::string& path, std::string_view text, mode_t mode, std::string& temp) {
  temp = path + std::string(kTemporaryInfix) + std::string(kTemporaryTail, 'X');
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  if (const int error = write_all_and_close(fd, text, mode)) {
    ::unlink(temp.c_str());
    return error;
  }
  return 0;
}

// A file system that makes no hard links says so with one of these (FAT
// refuses with EPERM; some network and FUSE file systems with the others).
bool no_hard_links(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EXDEV || error == ENOSYS;
}

// A rename that replaces nothing unknown to the file system or the kernel.
bool no_exclusive_rename(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

bool name_taken(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A step refused because the name is taken, or because the temporary file
// is gone: the start that holds the folder removes such files, and only
// once it has the name itself.
Creation taken_or_failed(int error, const std::string& path) {
  if (error == EEXIST || (error == ENOENT && name_taken(path))) return {};
  return {error, false};
}

// The last way: an exclusive create of the name itself, written and flushed.
// A crash while it is written leaves a short file under the name, which the
// reader refuses as it refuses any damaged one.
Creation create_in_place(const std::string& path, std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return taken_or_failed(errno, path);
  if (const int error = write_all_and_close(fd, text, mode)) {
    ::unlink(path.c_str());  // ours, and not whole: it must not keep the name
    return {error, false};
  }
  return {0, true};
}

}  // namespace

bool is_temporary_name(std::string_view name, std::string_view final_name) {
  if (name.size() != final_name.size() + kTemporaryInfix.size() + kTemporaryTail) return false;
  if (!name.starts_with(final_name) || name.substr(final_name.size(), kTemporaryInfix.size()) != kTemporaryInfix)
    return false;
  for (const char c : name.substr(name.size() - kTemporaryTail))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

int sync_folder_of(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  const int error = ::fsync(dir) == 0 ? 0 : errno;
  ::close(dir);
  return error;
}

Creation create_whole(const std::string& path, std::string_view text, mode_t mode,
                      const std::function<void()>& before_naming) {
  std::string temp;
  if (const int error = write_temporary(path, text, mode, temp)) return {error, false};
  if (before_naming) before_naming();
  // link(2), unlike a rename, never takes a name that exists.
  Creation created{0, true};
  bool temp_left = true;
  if (::link(temp.c_str(), path.c_str()) != 0) {
    const int linked = errno;
    if (!no_hard_links(linked)) {
      created = taken_or_failed(linked, path);
    } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      temp_left = false;
    } else if (const int renamed = errno; !no_exclusive_rename(renamed)) {
      created = taken_or_failed(renamed, path);
    } else {
      created = create_in_place(path, text, mode);
    }
  }
  // After a link, the temporary name is the file's second name.
  if (temp_left) ::unlink(temp.c_str());
  return created;
}

int replace_whole(const std::string& path, std::string_view text, mode_t mode) {
  std::string temp;
  if (const int error = write_temporary(path, text, mode, temp)) return error;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return error;
  }
  return sync_folder_of(path);
}

}  // namespace util
