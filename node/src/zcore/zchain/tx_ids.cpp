// Transactions by id: the store's index from id to block, and system records
// whose ids no other transaction shares.
#include <charconv>
#include <set>

#include "zcore/zblock/zblock_json.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/ztx/raw_tx.hpp"

namespace zchain {

namespace {

// transaction_ids_written cuts this same prefix off again to get the id back.
std::string tx_index_key(std::string_view id) { return std::string(detail::kStateTxIndexPrefix).append(id); }

}  // namespace

namespace detail {

// The value is the block index in decimal, the form read_block_index expects. A transaction with
// an Ethereum hash gets a second entry, its "0x" replaced by "zTx" so that both kinds of id have
// the same shape.
void put_tx_index(zcore::WriteBatch& batch, const zblock::ZBlock& block) {
  const std::string index = std::to_string(block.index);
  for (const auto& tx : block.transactions) {
    batch.put(tx_index_key(ztx::hash_tx(tx)), index);
    // Wallets ask for their transactions by the Ethereum hash.
    if (auto eth_hash = ztx::raw_eth_hash(tx)) batch.put(tx_index_key("zTx" + eth_hash->substr(2)), index);
  }
}

// The block, its id and its transaction entries go into one batch, so the index is written along
// with the block it points to.
void put_block(zcore::WriteBatch& batch, const zblock::ZBlock& block) {
  batch.put(block_key(block.index), zblock::block_to_stored_json(block));
  put_block_id(batch, block);
  put_tx_index(batch, block);
}

// Returns true when the index was written, false when the one in the store could stay. The chain
// must have a store, as it is dereferenced at once.
ztypes::Result<bool> build_tx_index(Blockchain& chain, const zblock::ZBlock& newest, std::size_t entries_per_batch) {
  auto& store = *chain.books.store;
  // An index written before it held Ethereum hashes is written again.
  auto whole = index_whole(store, put_tx_index, kStateTxIndexReadyKey, kTxIndexVersion, newest);
  if (!whole.ok()) return std::move(whole).take_error();
  if (*whole) return false;
  // In block order, so an id held by two blocks names the later one, as it
  // does when blocks are written one by one.
  if (auto s = write_index(store, put_tx_index, kStateTxIndexReadyKey, kTxIndexVersion, entries_per_batch,
                           chain.books.env.on_blocks_held);
      !s.ok())
    return std::move(s).take_error();
  return true;
}

// The whole text has to be a number: "12" gives 12, while "12x", " 12", an empty text or a value
// beyond 64 bits is an error.
ztypes::Result<std::uint64_t> read_block_index(std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc{} || end != text.data() + text.size()) return ztypes::err("not a block index");
  return number;
}

// Removes the ready mark in the first batch and sets it in the last, so a build that stops halfway
// leaves no mark and index_whole asks for a new one. The limit is tested after each block, so a
// batch can exceed it: with a limit of 4, the removal and a block of 2 entries make 3 and wait,
// and the next 2 make 5 and are written.
ztypes::Status write_index(zcore::KvStore& store, void (*put)(zcore::WriteBatch&, const zblock::ZBlock&),
                           std::string_view ready_key, std::string_view version, std::size_t entries_per_batch,
                           const std::function<void(std::size_t)>& held) {
  zcore::WriteBatch batch;
  batch.remove(std::string(ready_key));
  std::optional<ztypes::Error> refused;
  // Of two keys holding one index (none the chain writes), each block's entries are written.
  auto visited = visit_stored_blocks(store, kBlockKeyPrefix, [&](zblock::ZBlock block) {
    if (held) held(1);
    put(batch, block);
    if (batch.ops.size() < entries_per_batch) return true;
    if (auto s = store.write(batch); !s.ok()) {
      // The visitor can only say stop, so the store's error is kept outside it and looked at
      // before the result of the visit.
      refused = std::move(s).take_error();
      return false;
    }
    batch.ops.clear();
    return true;
  });
  if (refused) return std::move(*refused);
  if (!visited.ok()) return visited;
  // Carries the entries left over from the last full batch. A store without blocks still gets its
  // mark.
  batch.put(std::string(ready_key), std::string(version));
  return store.write(batch);
}

// Trusts the mark for older blocks and compares just the newest block's entries, rebuilt with the
// same `put` that writes them. This catches blocks added while the index was not being kept.
ztypes::Result<bool> index_whole(zcore::KvStore& store, void (*put)(zcore::WriteBatch&, const zblock::ZBlock&),
                                 std::string_view ready_key, std::string_view version, const zblock::ZBlock& newest) {
  auto text = [](std::string_view v) -> ztypes::Result<std::string> { return std::string(v); };
  auto ready = zcore::read_record<std::string>(store, ready_key, text);
  if (!ready.ok()) return std::move(ready).take_error();
  // A missing mark and a mark of another version both mean the index must be written again.
  if (!ready->has_value() || **ready != version) return false;
  zcore::WriteBatch entries;
  put(entries, newest);
  for (const auto& entry : entries.ops) {
    auto present = store.get(entry.key);
    // Damage among the entries is met by the reads that reach them, as
    // below the window, never by the opening: the mark stands.
    if (!present.ok()) return true;
    if (!present->has_value() || **present != entry.value) return false;
  }
  return true;
}

// Builds a record with no fee and the protocol marker in place of a signature. Its id is made
// unique only among `alongside`, so the caller must pass every record it could clash with.
ztx::ZTx system_record(const std::vector<ztx::ZTx>& alongside, std::string sender, std::string receiver, Amount amount,
                  std::uint64_t nonce, std::string_view payload) {
  static constexpr std::uint64_t kRepeatStride = std::uint64_t{1} << 40;
  ztx::ZTx record{std::move(sender), std::move(receiver), amount, 0, nonce, std::string(zcore::kProtocolMarker),
             std::vector<std::uint8_t>(payload.begin(), payload.end())};
  // Equal ids are equal records: only the nonces of records equal in every
  // other field can clash.
  std::set<std::uint64_t> taken;
  for (const auto& tx : alongside)
    if (tx.sender == record.sender && tx.receiver == record.receiver && tx.amount == record.amount &&
        tx.fee == record.fee && tx.signature == record.signature && tx.data_payload == record.data_payload)
      taken.insert(tx.nonce);
  while (taken.count(record.nonce)) record.nonce += kRepeatStride;
  return record;
}

}  // namespace detail

namespace {

// The transaction with this id in the block its index entry names.
std::optional<FoundTransaction> transaction_in(zblock::ZBlock block, std::string_view id) {
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const ztx::ZTx& tx = block.transactions[i];
    if (ztx::hash_tx(tx) == id) return FoundTransaction{std::move(block), i};
    // An id of 67 characters is a 3-character prefix and 64 hex digits. The size is tested before
    // `substr(3)`, which throws on a shorter text, and only the digits are compared.
    if (auto eth_hash = ztx::raw_eth_hash(tx); eth_hash && id.size() == 67 && id.substr(3) == eth_hash->substr(2))
      return FoundTransaction{std::move(block), i};
  }
  return std::nullopt;
}

}  // namespace

// Keeps "not found" apart from "cannot tell": an empty result means no entry or no block, an error
// means a failed read or an id listed as unstored.
ztypes::Result<std::optional<FoundTransaction>> read_stored_transaction(const Blockchain& chain, std::string_view id) {
  using Found = std::optional<FoundTransaction>;
  // Asked before the store, where such an id might look as if it had never existed.
  if (chain.books.unstored_ids.count(std::string(id))) return ztypes::err(std::string(kUnstoredOutcome));
  if (!chain.books.store) return Found{};
  const std::string key = tx_index_key(id);
  auto index = zcore::read_record<std::uint64_t>(*chain.books.store, key, detail::read_block_index);
  if (!index.ok()) return detail::damaged_on_demand(chain, key, std::move(index).take_error());
  if (!index->has_value()) return Found{};
  auto block = read_block_at(chain, **index);
  if (!block.ok()) return std::move(block).take_error();
  // An entry naming a block that is gone (pruned) finds nothing.
  if (!block->has_value()) return Found{};
  return transaction_in(std::move(**block), id);
}

std::optional<StoredHistory> take_stored_history(const Blockchain& chain) {
  if (!chain.books.store) return std::nullopt;
  StoredHistory history{chain.books.store->snapshot("block:"), chain.books.store->snapshot(detail::kStateTxIndexPrefix)};
  // Both snapshots are needed, since a lookup goes from the index to the block; if either is not
  // to be had, there is no history.
  if (!history.blocks || !history.tx_index) return std::nullopt;
  return history;
}

ztypes::Result<std::optional<zblock::ZBlock>> read_block_in(const StoredHistory& history, std::uint64_t index,
                                                            const StoredDamage& damaged) {
  return detail::read_in<zblock::ZBlock>(*history.blocks, block_key(index), zblock::read_stored_block_json, damaged);
}

// Takes the same path as read_stored_transaction, but through the snapshots and without the chain,
// so `unstored_ids` is not consulted here.
ztypes::Result<std::optional<FoundTransaction>> read_transaction_in(const StoredHistory& history, std::string_view id,
                                                                    const StoredDamage& damaged) {
  using Found = std::optional<FoundTransaction>;
  auto index = detail::read_in<std::uint64_t>(*history.tx_index, tx_index_key(id), detail::read_block_index, damaged);
  if (!index.ok()) return std::move(index).take_error();
  if (!index->has_value()) return Found{};
  auto block = read_block_in(history, **index, damaged);
  if (!block.ok()) return std::move(block).take_error();
  if (!block->has_value()) return Found{};
  return transaction_in(std::move(**block), id);
}

ztypes::Error report_stored_damage(const Blockchain& chain, std::string_view record, ztypes::Error damage) {
  return detail::damaged_record_on_demand(chain, record, std::move(damage));
}

// Includes the Ethereum-hash ids, which have entries of their own. Deletions are passed over.
std::set<std::string> transaction_ids_written(const std::vector<zcore::WriteBatch>& writes) {
  std::set<std::string> ids;
  for (const auto& batch : writes)
    for (const auto& op : batch.ops)
      if (!op.is_delete && op.key.starts_with(detail::kStateTxIndexPrefix))
        ids.insert(op.key.substr(detail::kStateTxIndexPrefix.size()));
  return ids;
}

// Turns every error into "not found"; callers that must tell damage from absence need
// read_stored_transaction.
std::optional<FoundTransaction> find_stored_transaction(const Blockchain& chain, std::string_view id) {
  auto found = read_stored_transaction(chain, id);
  if (!found.ok()) return std::nullopt;
  return std::move(*found);
}

}  // namespace zchain
