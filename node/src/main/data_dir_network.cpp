#include "main/data_dir_network.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "storage/chain_files.hpp"
#include "util/whole_file.hpp"

namespace znode {
namespace {

// The name start-up takes for a network, as the record keeps it.
std::string_view network_name(config::NetworkKind kind) {
  return kind == config::NetworkKind::Testnet ? "testnet" : "mainnet";
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::optional<config::NetworkKind> recorded_network(const zcore::GenesisLockRead& read) {
  if (read.state != zcore::GenesisLockRead::State::Present) return std::nullopt;
  return config::parse_network_text(trimmed(read.text));
}

// What to change to start on `kind` elsewhere: the folder comes from the
// configuration file when one was given, whatever DATA_DIR says.
std::string other_folder_advice(config::NetworkKind kind, const std::optional<std::string>& config_file) {
  if (config_file)
    return fmt::format("Set data_dir in {} to another folder for {} (DATA_DIR is not read when a configuration file "
                       "is given)",
                       *config_file, config::display_text(kind));
  return fmt::format("Use another DATA_DIR for {}", config::display_text(kind));
}

// The files of the folder written whole (util/whole_file.hpp), and the fixed
// temporary names older versions wrote two of them under.
constexpr std::string_view kWrittenWhole[] = {"node_key", "network.lock", "genesis.lock", "security_quarantine.json"};
constexpr std::string_view kOlderTemporaryNames[] = {"genesis.lock.tmp", "security_quarantine.json.tmp"};

bool left_by_a_write(std::string_view name) {
  for (const auto final_name : kWrittenWhole)
    if (util::is_temporary_name(name, final_name)) return true;
  for (const auto older : kOlderTemporaryNames)
    if (name == older) return true;
  return false;
}

}  // namespace

void remove_start_leftovers(const std::string& data_dir, ztypes::LogSink& log) {
  namespace fs = std::filesystem;
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (auto it = fs::directory_iterator(data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (left_by_a_write(it->path().filename().string())) leftovers.push_back(it->path());
  for (const auto& path : leftovers) {
    struct stat info {};
    // A link goes as a name; a folder under such a name is none of ours.
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    if (::unlink(path.c_str()) == 0)
      log.out(fmt::format("🧹 Removed {}, left by a start or a write that was stopped midway", path.string()));
    else
      log.err(fmt::format("⚠️  Could not remove {}, left by a start or a write that was stopped midway: {}",
                          path.string(), std::strerror(errno)));
  }
}

ztypes::Status settle_data_dir_network(const std::string& data_dir, config::NetworkKind kind,
                                       const std::optional<std::string>& config_file, ztypes::LogSink& log,
                                       const std::function<void()>& after_check) {
  storage::NetworkRecordFile record(data_dir);
  zcore::GenesisLockRead read = record.read();
  if (read.state == zcore::GenesisLockRead::State::Absent) {
    if (after_check) after_check();
    auto created = record.create(network_name(kind));
    if (!created)
      return ztypes::err(fmt::format(
          "Data directory {}: cannot write {}, the record of its network ({}). Nothing else in the directory was "
          "changed: make it writable, then start again.",
          data_dir, record.location(), created.error()));
    if (created->made && recorded_network(created->now) == kind) {
      log.out(fmt::format("🔒 Network recorded: {} → {}", network_name(kind), record.location()));
      return {};
    }
    // Another start recorded the directory first: its record decides.
    read = std::move(created->now);
  }
  // Damage is never taken for a missing record: rewriting it would give the
  // directory to whichever network starts it next.
  const std::optional<config::NetworkKind> recorded = recorded_network(read);
  if (!recorded)
    return ztypes::err(fmt::format(
        "Data directory {}: {} names no network (\"mainnet\" or \"testnet\"): it cannot be read, is not UTF-8 text, is "
        "too large or holds something else. It was left as it is; restore it from a backup, or remove it to record "
        "the network of the next start.",
        data_dir, record.location()));
  if (*recorded != kind)
    return ztypes::err(fmt::format(
        "Data directory {} belongs to {}, not to {}, the network of this start ({} records \"{}\"). {}, or start on "
        "{}.",
        data_dir, config::display_text(*recorded), config::display_text(kind), record.location(),
        network_name(*recorded), other_folder_advice(kind, config_file), config::display_text(*recorded)));
  return {};
}

}  // namespace znode
