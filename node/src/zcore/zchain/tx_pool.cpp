/*
 * Keeps wallet transactions that arrived ahead of their sender's nonce, and seals them once the
 * count catches up. A submission either goes straight to submit_raw_eth_tx or is checked, stored
 * and then put in the pool. seal_due_queued_tx later takes entries out again, one sealed block per
 * call. The pool in memory has a nonce-ordered map per sender, a hash index and running totals,
 * which insert and erase change together. The store holds one record per entry, and load_tx_pool
 * rebuilds the pool from those records at opening.
 */
#include "zcore/zchain/tx_pool.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/raw_transfer.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hex.hpp"

namespace zchain {

namespace {

using detail::log;

std::string hash_text(const ztx::SignedRawTx& signed_tx) { return "0x" + ztypes::hex_encode(signed_tx.eth_hash()); }

std::int64_t now_seconds(const Blockchain& chain) { return detail::clock(chain).now().seconds; }

// The limit itself already counts as expired: with the default 10800 seconds, an entry received at
// 1000 is still live at 11799 and expired at 11800.
bool expired(const TxPool& pool, const PooledTx& entry, std::int64_t now) {
  return now - entry.received_at >= pool.limits.lifetime_secs;
}

// The raw bytes a wallet sent, as the transfer carries them.
std::string_view raw_hex(const ztx::SignedRawTx& signed_tx) {
  return std::string_view(signed_tx.tx().signature).substr(ztx::kRawSignaturePrefix.size());
}

// Arrival time, one space, then the raw hex. load_tx_pool splits at the first space and decodes
// the rest, so both must change together.
std::string stored_value(const PooledTx& entry) {
  return fmt::format("{} {}", entry.received_at, raw_hex(entry.signed_tx));
}

// The pool's keys have a four-character prefix before the 40 address digits; it is cut off and
// "0x" put in its place to ask for the count.
std::uint64_t count_of(const Blockchain& chain, const std::string& sender) {
  return eth_transaction_count(chain, "0x" + sender.substr(4));
}

// Keeps the figures and the hash index with the entries.
void insert(TxPool& pool, const std::string& sender, PooledTx entry) {
  const std::uint64_t nonce = entry.signed_tx.fields().nonce;
  pool.by_hash[hash_text(entry.signed_tx)] = {sender, nonce};
  pool.bytes += entry.raw_size;
  ++pool.count;
  // Neither the totals nor the old hash are corrected for an entry overwritten here, so a replaced
  // entry must go through erase first, as queue does.
  pool.by_sender[sender].insert_or_assign(nonce, std::move(entry));
}

// An absent sender or nonce is a no-op, so the same entry may be dropped twice without upsetting
// the totals. A sender's map is removed with its last entry, which keeps empty queues out of
// by_sender.
void erase(TxPool& pool, const std::string& sender, std::uint64_t nonce) {
  auto queue = pool.by_sender.find(sender);
  if (queue == pool.by_sender.end()) return;
  auto it = queue->second.find(nonce);
  if (it == queue->second.end()) return;
  pool.by_hash.erase(hash_text(it->second.signed_tx));
  pool.bytes -= it->second.raw_size;
  --pool.count;
  queue->second.erase(it);
  if (queue->second.empty()) pool.by_sender.erase(queue);
}

struct Dropped {
  std::string sender;
  std::uint64_t nonce = 0;
  std::string hash;
  std::string why;
};

// Takes the entries off the queue and the store, with a line for each. A
// failed store write leaves them stored: at opening they are dropped again.
void drop(Blockchain& chain, const std::vector<Dropped>& dropped) {
  if (dropped.empty()) return;
  zcore::WriteBatch batch;
  for (const auto& d : dropped) {
    batch.remove(tx_pool_key(d.sender, d.nonce));
    erase(chain.tx_pool, d.sender, d.nonce);
    log(chain).err(fmt::format("⚠️ Queued transaction {} dropped: {}", d.hash, d.why));
  }
  if (auto s = detail::commit_batch(chain, std::move(batch)); !s.ok())
    log(chain).err(fmt::format("⚠️ Queued transactions not removed from the store: {}", s.error()));
}

// Only collects: drop erases from the very maps walked here, so erasing inside these loops would
// invalidate their iterators.
std::vector<Dropped> expired_entries(const Blockchain& chain, std::int64_t now) {
  std::vector<Dropped> out;
  for (const auto& [sender, queue] : chain.tx_pool.by_sender)
    for (const auto& [nonce, entry] : queue)
      if (expired(chain.tx_pool, entry, now))
        out.push_back({sender, nonce, hash_text(entry.signed_tx), "its time in the queue ran out"});
  return out;
}

// Ethereum's rule: a replacement offers more per gas, and at least 10 % more,
// in its fee cap and in its tip.
bool outbids(const ztx::RawEthTx& replacement, const ztx::RawEthTx& queued) {
  // Transactions of types other than 2 have a single gas price, which serves as their tip. For a
  // queued price of 100 the least accepted offer is 110. For 5 the tenth rounds down to 0, so the
  // strict comparison is what demands 6.
  auto tip = [](const ztx::RawEthTx& f) { return f.type == 2 ? f.max_priority_fee_per_gas : f.gas_price; };
  auto enough = [](Amount offered, Amount before) {
    return offered > before && offered >= detail::saturating_add(before, before / 10);
  };
  return enough(ztx::fee_cap(replacement), ztx::fee_cap(queued)) && enough(tip(replacement), tip(queued));
}

ztypes::Result<RawTxAccepted> queue(Blockchain& chain, const ztx::SignedRawTx& signed_tx, const std::string& sender) {
  TxPool& pool = chain.tx_pool;
  const ztx::RawEthTx& f = signed_tx.fields();
  if (pool.by_hash.contains(hash_text(signed_tx))) return ztypes::err("already known");
  if (auto s = detail::check_gas_rules(f); !s.ok()) return ztypes::err(s.error());
  const auto cost = detail::upfront_cost(f);
  const Amount available = detail::spendable(chain, sender);
  // An empty cost means the sum does not fit in an Amount, so no balance could cover it.
  if (!cost || available < *cost)
    return ztypes::err(fmt::format("insufficient funds for gas * price + value: balance {}, cost {}",
                                   ztypes::amount_to_text(available),
                                   cost ? ztypes::amount_to_text(*cost) : std::string("above 2^128 - 1")));
  const std::int64_t now = now_seconds(chain);
  // Must come before the lookup below: dropping could erase the entry that replaced points to. It
  // also frees room before the limits are tested.
  drop(chain, expired_entries(chain, now));

  const PooledTx* replaced = nullptr;
  std::size_t queued_by_sender = 0;
  if (auto mine = pool.by_sender.find(sender); mine != pool.by_sender.end()) {
    queued_by_sender = mine->second.size();
    if (auto it = mine->second.find(f.nonce); it != mine->second.end()) replaced = &it->second;
  }
  if (replaced && !outbids(f, replaced->signed_tx.fields())) return ztypes::err("replacement transaction underpriced");
  // Two hex digits make one byte, which gives the same figure load_tx_pool takes from the decoded
  // bytes.
  const std::size_t raw_size = raw_hex(signed_tx).size() / 2;
  if (!replaced && queued_by_sender >= pool.limits.per_sender)
    return ztypes::err(fmt::format("account limit exceeded: at most {} queued transactions per sender",
                                   pool.limits.per_sender));
  // A replacement gives back the bytes of the entry it displaces: 1000 bytes held, 200 replaced by
  // 250, makes 1050. The old size is part of pool.bytes, so the subtraction cannot wrap.
  const std::size_t bytes_after = pool.bytes + raw_size - (replaced ? replaced->raw_size : 0);
  // A replacement adds no entry, so the number limit does not apply to it, but a larger one can
  // still exceed the byte limit.
  if ((!replaced && pool.count >= pool.limits.total) || bytes_after > pool.limits.bytes) {
    // One line per full spell: the flag silences further refusals until a transaction gets past
    // the limits again.
    if (!pool.full_reported) {
      pool.full_reported = true;
      log(chain).err(fmt::format("⚠️ Transaction queue full ({} waiting, {} bytes): transactions ahead of their "
                                 "sender's nonce are refused until some are sealed or expire",
                                 pool.count, pool.bytes));
    }
    return ztypes::err(fmt::format("txpool is full: at most {} queued transactions", pool.limits.total));
  }
  pool.full_reported = false;

  PooledTx entry{signed_tx, now, raw_size};
  zcore::WriteBatch batch;
  // The store is written before the pool changes, so a failed write leaves any replaced entry in
  // place. The key is made of sender and nonce, so a replacement overwrites the old record.
  batch.put(tx_pool_key(sender, f.nonce), stored_value(entry));
  if (auto s = detail::commit_batch(chain, std::move(batch)); !s.ok())
    return ztypes::err(s.code(), fmt::format("Failed to store the queued transaction: {}", s.error()));
  if (replaced) erase(pool, sender, f.nonce);
  insert(pool, sender, std::move(entry));
  return RawTxAccepted{};
}

// The first entry of the queue that is due, and whether it is sealable (its
// nonce is the count) or dead (its nonce was used).
struct Due {
  std::string sender;
  std::uint64_t nonce = 0;
  bool sealable = false;
};

// Looking at the lowest nonce is enough, as the map is ordered. With a count of 5, a queue of 5
// and 6 gives 5 as sealable, one of 3 and 5 gives 3 as dead, and one of 7 gives none. Age is not
// looked at.
std::optional<Due> first_due(const Blockchain& chain, const std::string& sender) {
  auto queue = chain.tx_pool.by_sender.find(sender);
  if (queue == chain.tx_pool.by_sender.end() || queue->second.empty()) return std::nullopt;
  const std::uint64_t count = count_of(chain, sender);
  const std::uint64_t lowest = queue->second.begin()->first;
  if (lowest > count) return std::nullopt;
  return Due{sender, lowest, lowest == count};
}

}  // namespace

// load_tx_pool rebuilds this key from the decoded transaction and refuses a record whose key
// differs, so a changed format makes already stored queues unreadable.
std::string tx_pool_key(const std::string& sender, std::uint64_t nonce) {
  return fmt::format("{}{}:{}", kTxPoolPrefix, sender, detail::pad20(nonce));
}

ztypes::Result<RawTxAccepted> submit_or_queue_raw_eth_tx(Blockchain& chain, const ztx::SignedRawTx& signed_tx) {
  const std::string sender = balance_key(signed_tx.tx().sender);
  const std::uint64_t nonce = signed_tx.fields().nonce;
  const PooledTx* queued = nullptr;
  if (auto mine = chain.tx_pool.by_sender.find(sender); mine != chain.tx_pool.by_sender.end())
    if (auto it = mine->second.find(nonce); it != mine->second.end()) queued = &it->second;
  // Ahead of the count, queue does its own duplicate and replacement checks. From here on the
  // nonce is at or below the count and the transaction is sealed or refused now.
  if (nonce > count_of(chain, sender)) return queue(chain, signed_tx, sender);
  // A queued transaction whose turn has come is replaced only by a better offer.
  if (queued) {
    if (queued->signed_tx.eth_hash() == signed_tx.eth_hash()) return ztypes::err("already known");
    if (!outbids(signed_tx.fields(), queued->signed_tx.fields())) return ztypes::err("replacement transaction underpriced");
  }
  // The queued entry is dropped only after this succeeds, so a refused replacement costs the
  // sender nothing.
  auto sealed = submit_raw_eth_tx(chain, signed_tx);
  if (!sealed) return std::move(sealed).take_error();
  if (queued) {
    // Copied out first, because drop destroys the entry that queued points to.
    const std::string hash = hash_text(queued->signed_tx);
    drop(chain, {{sender, nonce, hash, "replaced by a transaction with a higher fee"}});
  }
  return RawTxAccepted{std::move(*sealed)};
}

// An expired entry can still answer true here; seal_due_queued_tx then drops it instead of sealing
// it.
bool queued_tx_due(const Blockchain& chain, const zblock::ZBlock* block) {
  if (chain.tx_pool.count == 0) return false;
  if (!block) {
    for (const auto& [sender, queue] : chain.tx_pool.by_sender)
      if (first_due(chain, sender)) return true;
    return false;
  }
  for (const auto& tx : block->transactions)
    if (first_due(chain, balance_key(tx.sender))) return true;
  return false;
}

ztypes::Result<std::optional<std::string>> seal_due_queued_tx(Blockchain& chain) {
  if (chain.tx_pool.count == 0) return std::optional<std::string>{};
  drop(chain, expired_entries(chain, now_seconds(chain)));
  // The names are copied because the loop below can erase a sender's whole map, which would break
  // a walk over by_sender itself.
  std::vector<std::string> senders;
  for (const auto& [sender, queue] : chain.tx_pool.by_sender) senders.push_back(sender);
  for (const auto& sender : senders) {
    // Each pass either removes the lowest entry or returns, so the loop ends. If nonce 5 is
    // refused and dropped while the count stays 5, a queued 6 is no longer due and the next sender
    // has its turn.
    while (auto due = first_due(chain, sender)) {
      const PooledTx& entry = chain.tx_pool.by_sender.at(sender).at(due->nonce);
      const std::string hash = hash_text(entry.signed_tx);
      if (!due->sealable) {
        drop(chain, {{sender, due->nonce, hash, fmt::format("nonce {} was used by another transaction", due->nonce)}});
        continue;
      }
      // A copy, so that the transaction being sealed does not depend on the pool's entry staying
      // in place.
      const ztx::SignedRawTx signed_tx = entry.signed_tx;
      auto sealed = submit_raw_eth_tx(chain, signed_tx);
      // The start of the error text decides whether an entry is kept or dropped, so the wording of
      // submit_raw_eth_tx's store errors matters here.
      if (!sealed) {
        // The store refused: the entry stays for the next try.
        if (sealed.error().starts_with("Failed to store")) return std::move(sealed).take_error();
        drop(chain, {{sender, due->nonce, hash, sealed.error()}});
        continue;
      }
      // The record goes after the seal. One left behind by a failed write has a nonce below the
      // count, and load_tx_pool drops it at the next opening.
      zcore::WriteBatch batch;
      batch.remove(tx_pool_key(sender, due->nonce));
      erase(chain.tx_pool, sender, due->nonce);
      if (auto s = detail::commit_batch(chain, std::move(batch)); !s.ok())
        log(chain).err(fmt::format("⚠️ Sealed queued transaction {} not removed from the store: {}", hash, s.error()));
      return std::optional<std::string>(std::move(*sealed));
    }
  }
  return std::optional<std::string>{};
}

const PooledTx* find_queued_tx(const Blockchain& chain, std::string_view eth_hash) {
  std::string key = "0x";
  // The index keys start with "0x" and use lower-case digits, so a hash given without the prefix
  // or in capitals is brought to that form first.
  std::string_view digits = eth_hash.starts_with("0x") ? eth_hash.substr(2) : eth_hash;
  for (char c : digits) key += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  auto it = chain.tx_pool.by_hash.find(key);
  if (it == chain.tx_pool.by_hash.end()) return nullptr;
  const PooledTx& entry = chain.tx_pool.by_sender.at(it->second.first).at(it->second.second);
  // An expired entry is hidden even before a drop removes it. The pointer leads into the pool and
  // is valid only until that entry is erased or replaced.
  return expired(chain.tx_pool, entry, now_seconds(chain)) ? nullptr : &entry;
}

std::uint64_t pending_transaction_count(const Blockchain& chain, std::string_view address) {
  std::uint64_t count = eth_transaction_count(chain, address);
  if (!is_account_address(address)) return count;
  auto queue = chain.tx_pool.by_sender.find(balance_key(address));
  if (queue == chain.tx_pool.by_sender.end()) return count;
  const std::int64_t now = now_seconds(chain);
  // The iterator and the count advance together: a count of 5 with 5, 6 and 8 queued gives 7. An
  // expired entry leaves the count behind, so the next nonce no longer matches and the walk ends
  // there.
  for (auto it = queue->second.find(count); it != queue->second.end() && it->first == count; ++it)
    if (!expired(chain.tx_pool, it->second, now)) ++count;
  return count;
}

ztypes::Status load_tx_pool(Blockchain& chain) {
  if (!chain.books.store) return {};
  struct Stored {
    std::string key, value;
  };
  // Records are copied out during the scan and decoded afterwards, once the scan is known to have
  // succeeded.
  std::vector<Stored> stored;
  auto scanned = zcore::read_records(*chain.books.store, kTxPoolPrefix, [&](std::string_view key, std::string_view value) {
    stored.push_back({std::string(key), std::string(value)});
    return ztypes::Status{};
  });
  if (!scanned.ok()) return scanned;
  const std::int64_t now = now_seconds(chain);
  std::vector<Dropped> gone;
  for (const auto& record : stored) {
    const std::string& key = record.key;
    const std::string& value = record.value;
    auto damaged = [&](std::string_view why) { return ztypes::err(fmt::format("record {}: {}", key, why)); };
    const auto space = value.find(' ');
    std::int64_t received_at = 0;
    if (space == std::string::npos ||
        std::from_chars(value.data(), value.data() + space, received_at).ptr != value.data() + space)
      return damaged("no time of arrival");
    auto raw = ztx::decode_raw_hex(std::string_view(value).substr(space + 1));
    if (!raw) return damaged(raw.error());
    auto signed_tx = ztx::read_raw_eth_tx(*raw, chain.books.env.chain_id);
    if (!signed_tx) return damaged(signed_tx.error());
    const std::string sender = balance_key(signed_tx->tx().sender);
    // Sender and nonce are worked out anew from the raw bytes. An entry filed under another key
    // could never be removed, since drop derives the key from these two.
    if (tx_pool_key(sender, signed_tx->fields().nonce) != key) return damaged("the transaction is not the one its key names");
    PooledTx entry{std::move(*signed_tx), received_at, raw->size()};
    insert(chain.tx_pool, sender, std::move(entry));
  }
  for (auto& d : expired_entries(chain, now)) gone.push_back(std::move(d));
  // An entry both expired and used is listed twice, which erase tolerates. Nothing is erased until
  // both walks are done.
  for (const auto& [sender, queue] : chain.tx_pool.by_sender)
    for (const auto& [nonce, entry] : queue)
      if (nonce < count_of(chain, sender))
        gone.push_back({sender, nonce, hash_text(entry.signed_tx), "its nonce was used while the node was stopped"});
  drop(chain, gone);
  if (chain.tx_pool.count > 0)
    log(chain).out(fmt::format("⏳ Wallet transactions waiting for their nonce, restored: {}", chain.tx_pool.count));
  return {};
}

}  // namespace zchain
