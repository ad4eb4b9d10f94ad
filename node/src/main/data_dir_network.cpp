#include "main/data_dir_network.hpp"

#include <fmt/format.h>

#include <string_view>

#include "storage/chain_files.hpp"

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

}  // namespace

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
