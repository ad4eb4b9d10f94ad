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

#include "util/whole_file.hpp"
#include "ztypes/utf8.hpp"

namespace storage {
namespace {
std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }
std::string errno_text() { return error_text(errno); }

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

}  // namespace

zcore::GenesisLockRead GenesisLockFile::read() { return read_small_text(path_, kMaxBytes); }

ztypes::Status GenesisLockFile::write(std::string_view hash) {
  // A crash leaves the old lock or the new one, never half a lock.
  if (const int error = util::replace_whole(path_, hash, 0644)) return ztypes::err(error_text(error));
  return {};
}

zcore::GenesisLockRead NetworkRecordFile::read() const { return read_small_text(path_, kMaxBytes); }

ztypes::Result<NetworkRecordFile::Created> NetworkRecordFile::create(std::string_view name) {
  // The file is whole before it gets the record's name, which it never takes
  // from a record another start made meanwhile.
  const util::Creation creation = util::create_whole(path_, name, 0644);
  if (creation.error != 0) return ztypes::err(error_text(creation.error));
  // Whoever made it, the record this start goes on with survives a power loss.
  if (const int error = util::sync_folder_of(path_)) return ztypes::err(error_text(error));
  Created created{creation.made, read()};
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
  if (const int error = util::replace_whole(path_, text, 0644)) return ztypes::err(error_text(error));
  return {};
}

void PeerQuarantineOnDisk::keep_copy(std::string_view suffix) {
  std::error_code ec;
  std::filesystem::copy_file(path_, path_ + std::string(suffix), std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace storage
