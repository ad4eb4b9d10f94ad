// Each account's own transaction count, the nonce its wallet signs next.
//
// It counts what the account signed: every transaction applied in a block
// whose signature is not the protocol marker, a native transfer as much as a
// wallet (raw Ethereum) transaction, under the account's balance key, so the
// "0x" and "zPub" spellings in any letter case share it. The node's own
// records (rewards, payouts, faucet credits, stake, swap and gas records,
// signed with the marker) are not the account's transactions and do not
// count, whoever they name as sender; the genesis transaction does not count
// either. A wallet transaction leaves the count one past its nonce, so the
// count never falls below a nonce already used. The same rule runs on the
// producer, at replay and on peers, and the count is stored with each block,
// so it never depends on which blocks are still held in memory.
#include <fmt/format.h>

#include <algorithm>

#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/effects.hpp"
#include "zcore/zchain/raw_transfer.hpp"
#include "zcore/zchain/state_at.hpp"

namespace zchain {

namespace detail {

namespace {

std::string u64_le(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

std::optional<std::uint64_t> u64_from_le(std::string_view bytes) {
  if (bytes.size() != 8) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[i])) << (8 * i);
  return value;
}

// The count after `tx` on top of `count`.
std::uint64_t counted(std::uint64_t count, const ztx::ZTx& tx) {
  if (ztx::is_raw_eth_transfer(tx) && tx.nonce != UINT64_MAX) return std::max(count, tx.nonce) + 1;
  return count + 1;
}

// Counts `tx` in its sender's count (under `key`), looking the account up once.
void count_sent(Blockchain& chain, const std::string& key, const ztx::ZTx& tx) {
  auto& j = chain.books.journal;
  auto [it, inserted] = chain.ledger.account_nonces.try_emplace(key, 0);
  const std::optional<std::uint64_t> old = inserted ? std::nullopt : std::optional(it->second);
  if (j.open_savepoints > 0) j.nonce_log.emplace_back(key, old);
  chain.history->note(zcore::HistoryDomain::AccountNonce, key,
                      [&]() -> std::optional<std::string> { return old ? std::optional(u64_le(*old)) : std::nullopt; });
  j.dirty_nonces.insert(key);
  it->second = counted(old.value_or(0), tx);
}

// The transactions of a stored block that its application counted.
template <class F>
void for_each_counted(const zblock::ZBlock& block, F&& visit) {
  if (block.index == 0) return;
  if (is_sealed_transfer_block(block)) {
    visit(block.transactions[0]);
    return;
  }
  for (const auto& tx : block.transactions)
    if (classify_tx(tx) == TxKind::Ordinary) visit(tx);
}

}  // namespace

std::uint64_t account_nonce(const Blockchain& chain, const std::string& key) {
  auto it = chain.ledger.account_nonces.find(key);
  return it == chain.ledger.account_nonces.end() ? 0 : it->second;
}

void note_sent(Blockchain& chain, const ztx::ZTx& tx) {
  if (is_marker(tx)) return;
  count_sent(chain, balance_key(tx.sender), tx);
}

void rollback_nonces(Blockchain& chain, std::size_t position) {
  auto& log = chain.books.journal.nonce_log;
  while (log.size() > position) {
    const auto& [key, old] = log.back();
    if (old)
      chain.ledger.account_nonces.insert_or_assign(key, *old);
    else
      chain.ledger.account_nonces.erase(key);
    log.pop_back();
  }
}

void put_account_nonces(zcore::WriteBatch& batch, const Blockchain& chain) {
  for (const auto& key : chain.books.journal.dirty_nonces) {
    auto it = chain.ledger.account_nonces.find(key);
    if (it == chain.ledger.account_nonces.end())
      batch.remove(std::string(kStateNoncePrefix) + key);
    else
      batch.put(std::string(kStateNoncePrefix) + key, u64_le(it->second));
  }
  if (chain.books.journal.nonces_unmarked) batch.put(std::string(kStateNoncesReadyKey), "1");
}

ztypes::Status load_account_nonces(Blockchain& chain, const std::vector<zblock::ZBlock>& stored,
                                   std::uint64_t covered_height) {
  auto& store = *chain.books.store;
  auto ready = zcore::read_record<bool>(store, kStateNoncesReadyKey, [](std::string_view) -> ztypes::Result<bool> { return true; });
  if (!ready.ok()) return std::move(ready).take_error();
  if (!ready->has_value()) {
    // Written before accounts kept their count: counted once from the blocks
    // the stored state covers (later ones count as they are replayed).
    for (const auto& block : stored) {
      if (block.index >= covered_height) break;
      for_each_counted(block, [&](const ztx::ZTx& tx) {
        const std::string key = balance_key(tx.sender);
        chain.ledger.account_nonces[key] = counted(account_nonce(chain, key), tx);
      });
    }
    mark_all_nonces_dirty(chain);
    return {};
  }
  return zcore::read_records(store, kStateNoncePrefix, [&](std::string_view key, std::string_view value) -> ztypes::Status {
    const auto nonce = u64_from_le(value);
    if (!nonce) return ztypes::err(fmt::format("{} bytes, 8 expected", value.size()));
    chain.ledger.account_nonces.insert_or_assign(std::string(key.substr(kStateNoncePrefix.size())), *nonce);
    return {};
  });
}

void mark_all_nonces_dirty(Blockchain& chain) {
  for (const auto& [key, _] : chain.ledger.account_nonces) chain.books.journal.dirty_nonces.insert(key);
  chain.books.journal.nonces_unmarked = true;
}

}  // namespace detail

std::uint64_t next_raw_nonce(const Blockchain& chain, const std::string& sender) {
  return detail::account_nonce(chain, balance_key(sender));
}

std::uint64_t eth_transaction_count(const Blockchain& chain, std::string_view address) {
  if (auto evm = evm_address_of(address); evm && chain.evm)
    if (auto nonce = chain.evm->code_nonce(*evm, std::nullopt)) return *nonce;
  return detail::account_nonce(chain, balance_key(address));
}

std::uint64_t eth_transaction_count_after(const Blockchain& chain, std::string_view address, std::uint64_t block) {
  if (auto evm = evm_address_of(address); evm && chain.evm)
    if (auto nonce = chain.evm->code_nonce(*evm, block)) return *nonce;
  const std::string key = balance_key(address);
  if (const auto* before = chain.history->value_after(zcore::HistoryDomain::AccountNonce, key, block))
    return *before ? detail::u64_from_le(**before).value_or(0) : 0;
  return detail::account_nonce(chain, key);
}

}  // namespace zchain
