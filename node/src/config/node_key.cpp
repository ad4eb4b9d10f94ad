#include "config/node_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "config/env.hpp"
#include "util/random.hpp"
#include "util/whole_file.hpp"
#include "ztypes/zsign.hpp"
#include "ztypes/utf8.hpp"

namespace config {

namespace fs = std::filesystem;

namespace {

// The key is whole on disk before it has its name (but on a file system with
// neither hard links nor a rename that replaces nothing), and an existing key
// is never replaced: of two starts making a key at once, the first to name
// its key keeps it and the other reads it. The folder is flushed so the name
// survives a power loss, where the file system can.
ztypes::Status write_key_file(const fs::path& path, std::string_view text, const std::function<void()>& before_naming) {
  const util::Creation created = util::create_whole(path.string(), text, 0600, before_naming);
  if (created.error != 0) return ztypes::err(ztypes::os_error_text(created.error));
  (void)util::sync_folder_of(path.string());
  return {};
}

ztypes::Result<std::string> read_key_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ztypes::err(ztypes::os_error_text(errno));
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return ztypes::err(ztypes::os_error_text(e));
    }
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
    if (text.size() > kMaxNodeKeyBytes) {
      ::close(fd);
      explicit_bzero(text.data(), text.size());
      return ztypes::err("file too large");
    }
  }
  ::close(fd);
  explicit_bzero(buf, sizeof buf);
  if (!ztypes::is_valid_utf8(text)) {
    explicit_bzero(text.data(), text.size());
    return ztypes::err("stream did not contain valid UTF-8");
  }
  return text;
}

}  // namespace

ztypes::Result<NodeIdentity> parse_node_key_text(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  if (parts.size() < 2) return ztypes::err("Invalid node key format");
  NodeIdentity id;
  id.node_id = std::string(parts[0]);
  if (parts.size() >= 3) {
    id.evm_address = std::string(parts[1]);
  } else {
    if (parts[0].size() < 4) return ztypes::err("Invalid node key format");
    id.evm_address = "0x" + std::string(parts[0].substr(4, 40));
  }
  return id;
}

ztypes::Result<std::string> generate_node_key_text() {
  auto pair = ztypes::generate_key_pair(util::fill_random);  // redrawn until a valid scalar
  if (!pair) return ztypes::err(pair.error());
  ztypes::KeyTextForms forms = ztypes::key_text_forms(*pair);
  std::string text = forms.native_address + ":" + forms.evm_address + ":" + forms.secret_key;
  explicit_bzero(pair->secret.data(), pair->secret.size());
  explicit_bzero(forms.secret_key.data(), forms.secret_key.size());
  return text;
}

ztypes::Result<NodeIdentity> load_or_create_node_key(const fs::path& data_dir, ztypes::LogSink& log,
                                                     const std::function<void()>& before_naming) {
  fs::path path = data_dir / "node_key";
  std::error_code ec;
  bool exists = fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
  if (ec) return ztypes::err("Failed to read node key: " + ec.message());
  std::string text;
  if (!exists) {
    auto fresh = generate_node_key_text();
    if (!fresh) return ztypes::err("Failed to write node key: " + fresh.error());
    auto written = write_key_file(path, *fresh, before_naming);
    explicit_bzero(fresh->data(), fresh->size());
    if (!written) return ztypes::err("Failed to write node key: " + written.error());
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
      log.err("⚠️  node_key is readable by other accounts; restrict it with: chmod 600 " + path.string());
  }
  // Read back what is on disk, also after creating it, so both paths agree.
  auto read = read_key_file(path);
  if (!read) return ztypes::err("Failed to read node key: " + read.error());
  text = std::move(*read);
  auto id = parse_node_key_text(text);
  explicit_bzero(text.data(), text.size());
  return id;
}

}  // namespace config
