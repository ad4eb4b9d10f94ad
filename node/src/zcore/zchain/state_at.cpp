// Reads of the state after a held block, and the history they rest on.
#include "zcore/zchain/state_at.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/hex.hpp"

namespace zchain {

namespace detail {

ztypes::Status open_history(Blockchain& chain, bool stored_history_usable) {
  // Rebuilt with the state by a replay of every stored block.
  if (chain.history->recording()) return {};
  const std::uint64_t tip = chain.blocks.empty() ? 0 : chain.blocks.back().index;
  const std::uint64_t oldest = chain.blocks.empty() ? 0 : chain.blocks.front().index;
  const std::uint64_t next = tip + 1;
  std::optional<zcore::StateHistory::Stored> stored;
  if (chain.books.store) {
    auto loaded = zcore::StateHistory::load(*chain.books.store, next);
    if (!loaded.ok()) return ztypes::err(loaded.error());
    stored = std::move(*loaded);
  }
  std::vector<zcore::HistoryEpoch> epochs;
  std::uint64_t complete_from = tip;
  if (stored) {
    epochs = std::move(stored->epochs);
    if (stored_history_usable) {
      complete_from = std::max(stored->complete_from, oldest);
    } else {
      // Written for another state (blocks were replayed since): it goes whole.
      for (auto& epoch : epochs) epoch.entries.clear();
    }
  }
  chain.history->start(next, complete_from, std::move(epochs));
  chain.evm->record_history(chain.history);
  return {};
}

}  // namespace detail

std::optional<zcore::EvmAddress> evm_address_of(std::string_view address) {
  if (!is_account_address(address)) return std::nullopt;
  zcore::EvmAddress out{};
  if (!ztypes::hex_decode_into(address.substr(address.size() - 40), out).ok()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> oldest_readable_block(const Blockchain& chain) {
  if (chain.blocks.empty()) return std::nullopt;
  // Without a history (a record built by hand) only the tip's state is known.
  const std::uint64_t from = chain.history->complete_from().value_or(chain.blocks.back().index);
  return std::max(from, chain.blocks.front().index);
}

bool state_readable_after(const Blockchain& chain, std::uint64_t block) {
  const auto oldest = oldest_readable_block(chain);
  return oldest && block >= *oldest && block <= chain.blocks.back().index;
}

Amount balance_after(const Blockchain& chain, std::string_view address, std::uint64_t block) {
  const std::string key = balance_key(address);
  if (const auto* before = chain.history->value_after(zcore::HistoryDomain::Balance, key, block))
    return *before ? detail::u128_from_le_bytes(**before).value_or(0) : 0;
  return balance_of(chain, key);
}

CallBalances call_balances_after(const Blockchain& chain, std::uint64_t block) {
  return CallBalances(chain, chain.history->rewind_after(block));
}

std::unique_ptr<zcore::EvmExecutor> call_view_after(const Blockchain& chain, std::uint64_t block) {
  return chain.evm->call_view_after(chain.history->rewind_after(block));
}

}  // namespace zchain
