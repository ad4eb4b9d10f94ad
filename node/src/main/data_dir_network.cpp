#include "main/data_dir_network.hpp"

#include <fmt/format.h>

#include <optional>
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

}  // namespace

ztypes::Status settle_data_dir_network(const std::string& data_dir, config::NetworkKind kind, ztypes::LogSink& log) {
  storage::NetworkRecordFile record(data_dir);
  const zcore::GenesisLockRead read = record.read();
  if (read.state == zcore::GenesisLockRead::State::Absent) {
    if (auto written = record.write(network_name(kind)); written.ok())
      log.out(fmt::format("🔒 Network recorded: {} → {}", network_name(kind), record.location()));
    else
      log.err(fmt::format("Warning: cannot write {}: {}", record.location(), written.error()));
    return {};
  }
  // Damage is never taken for a missing record: rewriting it would give the
  // directory to whichever network starts it next.
  std::optional<config::NetworkKind> recorded;
  if (read.state == zcore::GenesisLockRead::State::Present) recorded = config::parse_network_text(trimmed(read.text));
  if (!recorded)
    return ztypes::err(fmt::format(
        "Data directory {}: {} names no network (\"mainnet\" or \"testnet\"): it cannot be read, is not UTF-8 text, is "
        "too large or holds something else. It was left as it is; restore it from a backup, or remove it to record "
        "the network of the next start.",
        data_dir, record.location()));
  if (*recorded != kind)
    return ztypes::err(fmt::format(
        "Data directory {} belongs to {}, not to {}, the network of this start ({} records \"{}\"). Use another "
        "DATA_DIR for {}, or start on {}.",
        data_dir, config::display_text(*recorded), config::display_text(kind), record.location(),
        network_name(*recorded), config::display_text(kind), config::display_text(*recorded)));
  return {};
}

}  // namespace znode
