// Changing an existing stake: a raise is paid from the balance, a cut gives
// back what the balance paid in and nothing more. Each change travels as a
// system record, so replay and peers move the same coins.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/effects.hpp"
#include "ztypes/amount_codec.hpp"

namespace zchain {
namespace {

constexpr std::string_view kUsedPrefix = detail::kStateStakeUsedPrefix;

Amount refundable_of(const Blockchain& chain, const std::string& address) {
  auto it = chain.staking.stake_refundable.find(address);
  return it == chain.staking.stake_refundable.end() ? 0 : it->second;
}

// Sets a table entry's stake, noted for rollback while a savepoint is open.
void set_stake(Blockchain& chain, const std::string& address, Amount stake) {
  auto& table = chain.validators->validators;
  auto it = table.find(address);
  if (chain.books.journal.open_savepoints > 0)
    chain.books.journal.stake_log.emplace_back(address, it == table.end() ? std::nullopt : std::optional<Amount>(it->second.stake));
  if (it == table.end())
    table.emplace(address, Validator{address, stake});
  else
    it->second.stake = stake;
  chain.books.journal.validators_dirty = true;
}

// At replay the stored table wins; an entry that only a replayed first stake
// made follows the later changes of that stake.
Validator* replayed_entry(Blockchain& chain, const std::string& address) {
  auto& replayed = chain.books.journal.replayed_validators;
  for (auto it = replayed.rbegin(); it != replayed.rend(); ++it)
    if (it->address == address) return &*it;
  return nullptr;
}

void fold_record(std::map<std::string, Amount>& counters, const ztx::ZTx& tx) {
  const auto kind = detail::classify_tx(tx);
  if (kind == detail::TxKind::ValidatorStake || kind == detail::TxKind::StakeRaise) {
    Amount& counter = counters[tx.sender];
    counter = detail::saturating_add(counter, tx.amount);
  } else if (kind == detail::TxKind::StakeRefund) {
    auto it = counters.find(tx.sender);
    if (it == counters.end()) return;
    it->second = it->second < tx.amount ? 0 : it->second - tx.amount;
    if (it->second == 0) counters.erase(it);
  }
}

}  // namespace

namespace detail {

void put_stake_refundable(zcore::WriteBatch& batch, const Blockchain& chain) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [address, amount] : chain.staking.stake_refundable) document[address] = ztypes::amount_to_text(amount);
  batch.put(std::string(kStakeRefundableKey), document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void set_stake_refundable(Blockchain& chain, const std::string& address, Amount value) {
  auto it = chain.staking.stake_refundable.find(address);
  if (chain.books.journal.open_savepoints > 0)
    chain.books.journal.refundable_log.emplace_back(address,
                                              it == chain.staking.stake_refundable.end() ? std::nullopt : std::optional<Amount>(it->second));
  if (value == 0)
    chain.staking.stake_refundable.erase(address);
  else
    chain.staking.stake_refundable[address] = value;
  chain.books.journal.validators_dirty = true;
}

ztypes::Status load_stake_refundable(Blockchain& chain, const std::vector<zblock::ZBlock>& stored,
                                     std::uint64_t covered_height) {
  chain.staking.stake_refundable.clear();
  using Counters = std::map<std::string, Amount>;
  auto counters = zcore::read_record<Counters>(*chain.books.store, kStakeRefundableKey, [](std::string_view text) -> ztypes::Result<Counters> {
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return ztypes::err("not a JSON object");
    Counters out;
    for (const auto& [address, amount_text] : document.items()) {
      if (!amount_text.is_string()) return ztypes::err("the counter of " + address + " is not a string");
      auto amount = ztypes::parse_amount_text(amount_text.get<std::string>());
      if (!amount.ok()) return ztypes::err("the counter of " + address + ": " + amount.error());
      if (*amount != 0) out[address] = *amount;
    }
    return out;
  });
  if (!counters.ok()) return std::move(counters).take_error();
  if (counters->has_value()) {
    chain.staking.stake_refundable = std::move(**counters);
    return {};
  }
  // Written before the counters existed: the stake records say what each
  // address paid in and got back.
  for (const auto& block : stored) {
    if (block.index == 0 || block.index >= covered_height) continue;
    for (const auto& tx : block.transactions) fold_record(chain.staking.stake_refundable, tx);
  }
  for (const auto& tx : chain.pending) fold_record(chain.staking.stake_refundable, tx);
  chain.books.journal.validators_dirty = true;
  return {};
}

std::optional<Amount> stake_after_records(const zblock::ZBlock& block, const std::string& address,
                                          std::optional<Amount> current) {
  if (!current) return current;
  for (const auto& tx : block.transactions) {
    if (tx.sender != address) continue;
    switch (classify_tx(tx)) {
      case TxKind::ValidatorStake: *current = tx.amount; break;
      case TxKind::StakeRaise: *current = saturating_add(*current, tx.amount); break;
      case TxKind::StakeRefund: *current = *current < tx.amount ? 0 : *current - tx.amount; break;
      default: break;
    }
  }
  return current;
}

void note_stake_paid(Blockchain& chain, const std::string& address, Amount amount) {
  set_stake_refundable(chain, address, saturating_add(refundable_of(chain, address), amount));
}

ztypes::Status pay_stake(Blockchain& chain, const ztx::ZTx& tx) {
  const Amount balance = balance_of(chain, tx.sender);
  if (balance < tx.amount) return ztypes::err("Insufficient balance for transaction");
  set_balance(chain, tx.sender, balance - tx.amount);
  note_stake_paid(chain, tx.sender, tx.amount);
  return {};
}

ztypes::Status apply_stake_raise(Blockchain& chain, const ztx::ZTx& tx, EffectsMode mode) {
  if (auto paid = pay_stake(chain, tx); !paid.ok()) return paid;
  if (mode == EffectsMode::Replay) {
    if (Validator* entry = replayed_entry(chain, tx.sender)) entry->stake = saturating_add(entry->stake, tx.amount);
    return {};
  }
  auto& table = chain.validators->validators;
  auto it = table.find(tx.sender);
  if (it != table.end())
    set_stake(chain, tx.sender, saturating_add(it->second.stake, tx.amount));
  else if (table.size() < chain.validators->max_validators)
    set_stake(chain, tx.sender, tx.amount);
  return {};
}

ztypes::Status apply_stake_refund(Blockchain& chain, const ztx::ZTx& tx, EffectsMode mode) {
  const Amount counter = refundable_of(chain, tx.sender);
  if (mode == EffectsMode::Replay) {
    // The producer returned these coins: replay returns them too.
    credit(chain, tx.sender, tx.amount);
    set_stake_refundable(chain, tx.sender, counter < tx.amount ? 0 : counter - tx.amount);
    if (Validator* entry = replayed_entry(chain, tx.sender))
      entry->stake = entry->stake < tx.amount ? 0 : entry->stake - tx.amount;
    return {};
  }
  // A peer returns only coins that this stake took from the balance.
  auto it = chain.validators->validators.find(tx.sender);
  if (it == chain.validators->validators.end() || it->second.stake < tx.amount || counter < tx.amount)
    return ztypes::err("Invalid stake refund");
  credit(chain, tx.sender, tx.amount);
  set_stake_refundable(chain, tx.sender, counter - tx.amount);
  set_stake(chain, tx.sender, it->second.stake - tx.amount);
  return {};
}

}  // namespace detail

bool stake_signature_used(const Blockchain& chain, const std::string& guard) {
  return detail::guard_taken(chain, chain.staking.used_stake_signatures, kUsedPrefix, guard);
}

ztypes::Status change_stake(Blockchain& chain, const std::string& guard, const std::string& address, Amount stake) {
  if (auto free = detail::check_guard_free(chain, chain.staking.used_stake_signatures, kUsedPrefix, guard); !free.ok())
    return free;
  const ValidatorSet& set = *chain.validators;
  const auto entry = set.validators.find(address);
  const bool registered = entry != set.validators.end();
  const Amount current = registered ? entry->second.stake : 0;
  // The table's rule before any coin moves; like the insert, the cap counts
  // the address's own entry too.
  if (stake < set.min_stake) return ztypes::err("Stake too low");
  if (set.validators.size() >= set.max_validators)
    return ztypes::err(ztypes::ErrorCode::ValidatorCapReached, "Validator cap reached");
  const Amount refundable = refundable_of(chain, address);
  if (stake > current && detail::spendable(chain, address) < stake - current)
    return ztypes::err("Insufficient balance for stake");
  // Only coins the balance paid into the stake come back; stake that block
  // production added was never anyone's coins. A cut deeper than that is
  // refused rather than cut short: no coin is created, and no part of the
  // stake disappears without the caller being told.
  if (stake < current && current - stake > refundable) return ztypes::err("Stake refund exceeds the refundable amount");

  auto sp = detail::open_savepoint(chain);
  if (stake > current) {
    const Amount paid = stake - current;
    detail::debit(chain, address, paid);
    detail::note_stake_paid(chain, address, paid);
    set_stake(chain, address, stake);
    detail::queue_system_record(chain, address, address, paid, registered ? kStakeRaiseLabel : "validator_stake");
  } else if (stake < current) {
    const Amount returned = current - stake;
    detail::credit(chain, address, returned);
    detail::set_stake_refundable(chain, address, refundable - returned);
    set_stake(chain, address, stake);
    detail::queue_system_record(chain, address, address, returned, kStakeRefundLabel);
  }
  zcore::WriteBatch used;
  if (!guard.empty()) used.put(std::string(kUsedPrefix) + guard, "");
  if (auto stored = detail::commit_native_change(chain, sp, "validator stake", std::move(used)); !stored.ok())
    return stored;
  if (!guard.empty()) chain.staking.used_stake_signatures.insert(guard);
  return {};
}

}  // namespace zchain
