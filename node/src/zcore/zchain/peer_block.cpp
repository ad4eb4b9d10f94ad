// Blocks from peers: every check first, then the block's effects inside one
// savepoint, so a refused block changes nothing.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "zcore/chain_settings.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/effects.hpp"
#include "zcore/zchain/prepared_block.hpp"
#include "zcore/zchain/state_root_tracking.hpp"
#include "zcore/zchain/raw_transfer.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hash.hpp"

namespace zchain {
namespace {

const Amount kMinProducerStake = Amount{1000} * ztypes::kUnitsPerCoin;
const Amount kMaxPeerFaucet = Amount{100} * ztypes::kUnitsPerCoin;

std::string short_form(std::string_view text) { return std::string(zfork_guard::cut_utf8(text, 20)); }

// Which unsigned (system) forms a peer may send, as the producer makes them.
bool system_form_allowed(const Blockchain& chain, const ztx::ZTx& tx, detail::TxKind kind) {
  using detail::TxKind;
  switch (kind) {
    case TxKind::MonthlyReward:
    case TxKind::RoyaltyPayout:
    case TxKind::VestingClaim:
    case TxKind::EnrolmentRecord:
    case TxKind::ValidatorStake:
    case TxKind::StakeRaise:
    case TxKind::StakeRefund:
    case TxKind::GasCharge:
    case TxKind::SwapIn:
    case TxKind::SwapOut:
      return true;
    case TxKind::FaucetRecord:
      return chain.books.env.chain_id == zcore::kTestnetChainId && tx.amount <= kMaxPeerFaucet;
    default:
      return false;
  }
}

// `signature_ok`: the verdict prepare_peer_block reached on the user signature;
// `wallet_tx`: the proven form it made of a wallet transaction.
ztypes::Status check_signature(Blockchain& chain, const ztx::ZTx& tx, bool signature_ok,
                               const ztx::SignedRawTx* wallet_tx) {
  const auto kind = detail::classify_tx(tx);
  if (detail::is_marker(tx)) {
    if (!system_form_allowed(chain, tx, kind)) return ztypes::err("Invalid transaction");
    return {};
  }
  // Treasury, vesting and "genesis" senders only in the system forms above.
  if (tx.sender == zcore::kTreasuryAddress || tx.sender == zcore::kVestingAddress || tx.sender == "genesis")
    return ztypes::err("Invalid transaction");
  if (ztx::is_raw_eth_transfer(tx)) {
    // A wallet's transaction proved itself from its raw bytes when the block
    // was prepared; it must hold on this chain, and its nonce only rises.
    if (!wallet_tx || !wallet_tx->signed_for(chain.books.env.chain_id) || tx.nonce < next_raw_nonce(chain, tx.sender))
      return ztypes::err("Invalid transaction");
    return {};
  }
  if (tx.signature.empty() || !signature_ok) return ztypes::err("Invalid transaction");
  return {};
}

}  // namespace

// Signatures are the costly part; none of this reads the chain.
void PreparedBlock::check_signatures(SignatureMemo* memo, const ztx::SignerRecovery& recover) {
  signatures_checked_ = true;
  const std::size_t count = block_.transactions.size();
  tx_ids_.clear();
  tx_ids_.reserve(count);
  signature_ok_.assign(count, 0);
  wallet_txs_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const ztx::ZTx& tx = block_.transactions[i];
    tx_ids_.push_back(ztx::hash_tx(tx));
    if (tx.signature.empty() || detail::is_marker(tx)) continue;
    if (ztx::is_raw_eth_transfer(tx)) {
      // Decoded and its signer recovered here, once: the chain takes the proven form.
      if (auto proven = ztx::prove_raw_eth_transfer(tx, recover)) {
        signature_ok_[i] = 1;
        wallet_txs_.emplace_back(i, std::move(*proven));
      }
      continue;
    }
    // The id hashes every field and the signature, so a remembered pair
    // stands for exactly these signed bytes.
    const std::string& id = tx_ids_.back();
    if (memo && memo->known_valid(id, tx.signature)) {
      signature_ok_[i] = 1;
      continue;
    }
    signature_ok_[i] = detail::signature_valid(tx, memo ? memo->public_keys() : nullptr) ? 1 : 0;
    if (memo && signature_ok_[i]) memo->remember_valid(id, tx.signature);
  }
}

PreparedBlock prepare_peer_block(zblock::ZBlock block, SignatureMemo* memo, bool check_signatures) {
  PreparedBlock prepared;
  prepared.hash_ = zblock::hash_block(block);
  prepared.block_ = std::move(block);
  if (check_signatures) prepared.check_signatures(memo, {});
  return prepared;
}

void check_peer_block_signatures(PreparedBlock& block, SignatureMemo* memo) {
  if (!block.signatures_checked_) block.check_signatures(memo, {});
}

const ztx::SignedRawTx* PreparedBlock::wallet_tx(std::size_t position) const {
  auto it = std::lower_bound(wallet_txs_.begin(), wallet_txs_.end(), position,
                             [](const auto& entry, std::size_t wanted) { return entry.first < wanted; });
  return it != wallet_txs_.end() && it->first == position ? &it->second : nullptr;
}

bool from_the_future(const zblock::ZBlock& block, const ztypes::UtcTime& now) {
  return block.timestamp > ztypes::UtcTime{now.seconds + kMaxFutureSeconds, now.nanos};
}

PeerBlockPlace place_peer_block(const Blockchain& chain, std::uint64_t index, std::string_view previous_hash,
                                std::string_view hash) {
  if (hash == chain.tip_hash || held_block_position(chain, hash)) return PeerBlockPlace::Held;
  if (previous_hash == chain.tip_hash) return PeerBlockPlace::Links;
  if (index > chain.height) return PeerBlockPlace::Ahead;
  if (index >= 1 && index + 1 >= chain.height) return PeerBlockPlace::Fork;
  return PeerBlockPlace::Stale;
}

void note_peer_fork(Blockchain& chain, std::string_view peer, std::uint64_t index, std::string their_hash,
                    std::string their_previous) {
  zfork_guard::PeerForkSighting sighting;
  sighting.peer = std::string(peer);
  sighting.index = index;
  sighting.their_hash = std::move(their_hash);
  sighting.their_previous = std::move(their_previous);
  sighting.our_tip = chain.tip_hash;
  sighting.chain_height = chain.height;
  zfork_guard::report_peer_fork(chain.fork_guard, std::move(sighting), detail::clock(chain).now().seconds,
                                detail::log(chain));
}

void note_peer_on_chain(Blockchain& chain, std::string_view peer) { zfork_guard::forget_peer_fork(chain.fork_guard, peer); }

ztypes::Status add_peer_block(Blockchain& chain, zblock::ZBlock block) {
  // Checked under the caller's lock, once the block is known to link.
  return add_peer_block(chain, prepare_peer_block(std::move(block), nullptr, false));
}

ztypes::Status add_peer_block(Blockchain& chain, PreparedBlock prepared) {
  auto& log = detail::log(chain);
  const std::string tip_hash = chain.tip_hash;
  zblock::ZBlock& block = prepared.block_;
  const std::string& hash = prepared.hash_;

  auto refuse = [&](zfork_guard::ForkEventKind kind, std::string message) -> ztypes::Status {
    // A peer that sends refused blocks in a stream is reported once an interval.
    if (!prepared.source_.empty() &&
        !zfork_guard::admit_refusal_report(chain.fork_guard, prepared.source_, detail::clock(chain).now().seconds, log))
      return ztypes::err("FORK_GUARD: " + message);
    zfork_guard::ForkEvent event;
    event.timestamp = detail::clock(chain).now().seconds;
    event.kind = kind;
    event.offending_block_hash = hash;
    event.previous_hash = block.previous_hash;
    event.canonical_tip = tip_hash;
    event.chain_height = chain.height;
    event.message = message;
    zfork_guard::print_fork_event_banner(chain.fork_guard, event, log);
    zfork_guard::write_quarantine_record(chain.fork_guard, hash, block.previous_hash, block.index, message, detail::clock(chain),
                            log);
    return ztypes::err("FORK_GUARD: " + message);
  };
  const bool guard_active = chain.fork_guard.canonical_genesis.has_value();
  if (block.index == 0) {
    if (!guard_active) return ztypes::err("GENESIS_IMMUTABLE: Le genesis ne peut pas être remplacé.");
    return refuse(zfork_guard::ForkEventKind::GenesisOverwriteAttempt,
                  "Tentative d'ajout d'un bloc d'index 0 — réécriture du genesis refusée.");
  }
  if (block.previous_hash != tip_hash) {
    if (!guard_active)
      return ztypes::err(fmt::format("UNAUTHORIZED_FORK: previous_hash non canonique (attendu={}, reçu={})",
                                     short_form(tip_hash), short_form(block.previous_hash)));
    const auto kind = block.index > chain.height ? zfork_guard::ForkEventKind::UnauthorizedFork : zfork_guard::ForkEventKind::HistoryRewrite;
    return refuse(kind, fmt::format("Bloc #{} : previous_hash non canonique. Attendu={} Reçu={}. Type={}.",
                                    block.index, short_form(tip_hash), short_form(block.previous_hash),
                                    zfork_guard::fork_event_kind_text(kind)));
  }
  if (block.index != chain.height)
    return ztypes::err(fmt::format("Invalid block index (expected={}, got={})", chain.height, block.index));

  std::optional<Amount> producer_stake;
  if (auto it = chain.validators->validators.find(block.validator_signature); it != chain.validators->validators.end())
    producer_stake = it->second.stake;
  // The producer's own stake records in the block changed its entry before it sealed the block.
  producer_stake = detail::stake_after_records(block, block.validator_signature, producer_stake);
  if (producer_stake) {
    if (*producer_stake < kMinProducerStake) return ztypes::err("Insufficient stake");
    if (!block.stake_proof.empty() &&
        block.stake_proof != ztypes::sha3_hex_id(ztypes::amount_to_text(*producer_stake)))
      return ztypes::err("Invalid stake proof");
  }

  // Prepared without them, since it did not link then: made now that it does.
  if (!prepared.signatures_checked_) prepared.check_signatures(nullptr, chain.books.env.recover_signer);

  std::unordered_set<std::string> ids_in_block;
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const ztx::ZTx& tx = block.transactions[i];
    if (auto s = check_signature(chain, tx, prepared.signature_ok_[i] != 0, prepared.wallet_tx(i)); !s.ok()) return s;
    if (!detail::is_marker(tx)) {
      const std::string& id = prepared.tx_ids_[i];
      if (!ids_in_block.insert(id).second) return ztypes::err("Transaction already processed");
      if (auto unseen = detail::check_tx_unseen(chain, id); !unseen.ok()) return unseen;
    }
    // A stake refund credits its sender, and a later raise may spend that
    // credit: both are checked in block order when applied.
    if (const auto kind = detail::classify_tx(tx); kind == detail::TxKind::StakeRefund || kind == detail::TxKind::StakeRaise)
      continue;
    auto entry = chain.ledger.balances.find(balance_key(tx.sender));
    if (entry != chain.ledger.balances.end() && (ztypes::kAmountMax - tx.amount < tx.fee || entry->second < tx.amount + tx.fee))
      return ztypes::err("Insufficient balance for tx");
  }

  auto sp = detail::open_savepoint(chain);
  auto check_root = [&]() -> ztypes::Status {
    if (!block.state_root.empty() && block.state_root != detail::tracked_state_root(chain))
      return ztypes::err("Invalid state root");
    return {};
  };
  if (auto s = detail::apply_block_effects(chain, block, detail::EffectsMode::Peer, check_root, prepared.wallet_tx(0));
      !s.ok()) {
    detail::rollback(chain, sp);
    return s;
  }
  chain.height = block.index + 1;
  // Its record goes straight into the batch that stores its effects: the
  // block itself is not copied. On failure the block is undone.
  zcore::WriteBatch record;
  if (storage_enabled(chain)) detail::put_block(record, block);
  if (auto s = detail::commit_batch(chain, std::move(record)); !s.ok()) {
    detail::rollback(chain, sp);
    detail::note_store_refusal(chain, "Failed to store block", s);
    return ztypes::err(s.code(), fmt::format("Failed to store block: {}", s.error()));
  }
  detail::release(chain, sp);
  const std::uint64_t index = block.index;
  append_block(chain, std::move(block), std::move(prepared.hash_));
  // A peer's block is the network's already: the node that made it stored it
  // before handing it out. Only the blocks made here wait for this store's sync.
  auto& unsynced = chain.books.unsynced_blocks;
  if (!unsynced.empty() && unsynced.back().first == index) unsynced.pop_back();
  return {};
}

}  // namespace zchain
