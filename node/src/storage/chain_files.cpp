#include "storage/chain_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "ztypes/utf8.hpp"

namespace storage {
namespace {
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// A small text file of the data directory, never read past `max_bytes`.
zcore::GenesisLockRead read_small_text(const std::string& path, std::size_t max_bytes) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {zcore::GenesisLockRead::State::Absent, {}};
  // Opened without waiting: a FIFO or a device put in the file's place must
  // not hold the reader (and whatever lock it holds) for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {zcore::GenesisLockRead::State::Unreadable, {}};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return {zcore::GenesisLockRead::State::Unreadable, {}};
  // A file past the cap is not what it stands for, and is never read whole
  // into memory.
  std::string text(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {zcore::GenesisLockRead::State::Unreadable, {}};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (text.size() > max_bytes) return {zcore::GenesisLockRead::State::Unreadable, {}};
  if (!ztypes::check_utf8(text).ok()) return {zcore::GenesisLockRead::State::Unreadable, {}};
  return {zcore::GenesisLockRead::State::Present, std::move(text)};
}

// Flushes the folder that holds `path`, so a name made or changed in it
// survives a power loss.
ztypes::Status sync_folder_of(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return ztypes::err(errno_text());
  const bool synced = ::fsync(dir) == 0;
  const std::string why = synced ? std::string() : errno_text();
  ::close(dir);
  if (!synced) return ztypes::err(why);
  return {};
}

// Writes all of `text` to the open file `fd` and flushes it to disk; closes it
// either way.
ztypes::Status write_all_and_close(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n < 0 ? errno_text() : "nothing written";
      ::close(fd);
      return ztypes::err(why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::string why = errno_text();
    ::close(fd);
    return ztypes::err(why);
  }
  if (::close(fd) != 0) return ztypes::err(errno_text());
  return {};
}

// Replaces the file at `path` with `text` whole: a temporary file beside it,
// flushed to disk, then renamed over it.
ztypes::Status replace_whole(const std::string& path, std::string_view text) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ztypes::err(errno_text());
  if (auto written = write_all_and_close(fd, text); !written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = errno_text();
    ::unlink(temp.c_str());
    return ztypes::err(why);
  }
  return {};
}

// A new file beside `path` under a name no other writer takes
// ("<path>.new-XXXXXX"), holding all of `text` on disk; its name.
ztypes::Result<std::string> write_new_file_beside(const std::string& path, std::string_view text) {
  std::string temp = path + ".new-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ztypes::err(errno_text());
  ::fchmod(fd, 0644);  // as readable as the files beside it, not mkostemp's 0600
  if (auto written = write_all_and_close(fd, text); !written.ok()) {
    ::unlink(temp.c_str());
    return ztypes::err(written.error());
  }
  return temp;
}
}  // namespace

zcore::GenesisLockRead GenesisLockFile::read() { return read_small_text(path_, kMaxBytes); }

ztypes::Status GenesisLockFile::write(std::string_view hash) {
  // A crash between the two steps leaves the old lock or the new one, never half a lock.
  const std::string temp = path_ + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (!file) return ztypes::err(errno_text());
    file.write(hash.data(), static_cast<std::streamsize>(hash.size()));
    file.close();
    if (!file) return ztypes::err(errno_text());
  }
  std::error_code ec;
  std::filesystem::rename(temp, path_, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return ztypes::err(ec.message());
  }
  return {};
}

zcore::GenesisLockRead NetworkRecordFile::read() const { return read_small_text(path_, kMaxBytes); }

ztypes::Result<NetworkRecordFile::Created> NetworkRecordFile::create(std::string_view name) {
  auto temp = write_new_file_beside(path_, name);
  if (!temp) return ztypes::err(temp.error());
  // The file is whole before it gets the record's name, and link(2), unlike a
  // rename, never takes a name that exists: a record another start made
  // meanwhile stays as it is.
  const bool made = ::link(temp->c_str(), path_.c_str()) == 0;
  const int link_error = made ? 0 : errno;
  ::unlink(temp->c_str());
  if (!made && link_error != EEXIST) return ztypes::err(std::error_code(link_error, std::generic_category()).message());
  // Whoever made it, the record this start goes on with survives a power loss.
  if (auto synced = sync_folder_of(path_); !synced.ok()) return ztypes::err(synced.error());
  Created created{made, read()};
  // A name that is there yet reads as absent (a dangling link) is no record.
  using State = zcore::GenesisLockRead::State;
  if (created.now.state == State::Absent) created.now.state = State::Unreadable;
  return created;
}

ztypes::Status QuarantineFiles::prepare() {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return ztypes::err(ec.message());
  return {};
}

bool QuarantineFiles::contains(std::string_view name) {
  std::error_code ec;
  return std::filesystem::exists(folder_ + "/" + std::string(name), ec);
}

std::size_t QuarantineFiles::count_up_to(std::size_t limit) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder_, ec);
       !ec && count < limit && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

ztypes::Status QuarantineFiles::write(std::string_view name, std::string_view text) {
  std::ofstream file(folder_ + "/" + std::string(name), std::ios::binary | std::ios::trunc);
  if (!file) return ztypes::err(errno_text());
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (!file) return ztypes::err(errno_text());
  return {};
}

ztypes::Status QuarantineFiles::remove_oldest() {
  std::error_code ec;
  std::optional<std::filesystem::path> oldest;
  for (auto it = std::filesystem::directory_iterator(folder_, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (!oldest || it->path().filename() < oldest->filename()) oldest = it->path();
  if (ec) return ztypes::err(ec.message());
  if (oldest && !std::filesystem::remove(*oldest, ec) && ec) return ztypes::err(ec.message());
  return {};
}

}  // namespace storage

namespace storage {

std::optional<std::string> PeerQuarantineOnDisk::read(std::size_t max_bytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec || size > max_bytes) return std::nullopt;
  std::ifstream file(path_, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (static_cast<std::size_t>(file.gcount()) != text.size() || !ztypes::check_utf8(text).ok()) return std::nullopt;
  return text;
}

ztypes::Status PeerQuarantineOnDisk::write(std::string_view text) {
  // Readers of the file (the quarantine route, the next start) never see half a list.
  return replace_whole(path_, text);
}

void PeerQuarantineOnDisk::keep_copy(std::string_view suffix) {
  std::error_code ec;
  std::filesystem::copy_file(path_, path_ + std::string(suffix), std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace storage
