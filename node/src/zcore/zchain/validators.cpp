// The validator table: insert rule, choice by stake, persistence, stake views.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "zcore/zchain/chain_internal.hpp"
#include "zcore/zchain/effects.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/uint256.hpp"

namespace zchain {

// A stake equal to the minimum is accepted. The rule touches memory only: callers see to storing
// the table.
ztypes::Status validator_set_insert(ValidatorSet& set, std::string address, Amount stake) {
  if (stake < set.min_stake) return ztypes::err("Stake too low");
  if (set.validators.size() >= set.max_validators)
    return ztypes::err(ztypes::ErrorCode::ValidatorCapReached, "Validator cap reached");
  // Takes its copy of the address before the next line moves the string into the key; the other
  // way round the validator would be left without its address.
  Validator validator{address, stake};
  set.validators.insert_or_assign(std::move(address), std::move(validator));
  return {};
}

// Success means the table in memory has changed. A failed store write is logged by
// persist_validators and not returned, with the table marked for a later batch.
ztypes::Status add_validator(Blockchain& chain, std::string address, Amount stake) {
  {
    if (auto s = validator_set_insert(*chain.validators, std::move(address), stake); !s.ok()) return s;
  }
  persist_validators(chain);
  return {};
}

ztypes::Result<Amount> add_validator_if_absent(Blockchain& chain, std::string address, Amount stake) {
  // The chain gave the held stake (its blocks raised it, and its next block
  // proves it): setting it back would leave every peer refusing that block.
  if (auto held = chain.validators->validators.find(address); held != chain.validators->validators.end())
    return held->second.stake;
  if (auto added = add_validator(chain, std::move(address), stake); !added.ok()) return std::move(added).take_error();
  return stake;
}

ztypes::Status stake_validator(Blockchain& chain, const std::string& address, Amount stake) {
  if (chain.validators->validators.contains(address)) return ztypes::err("Validator already registered");
  // The check below keeps the later subtraction from wrapping round, as amounts are unsigned.
  const Amount balance = balance_of(chain, address);
  if (balance < stake) return ztypes::err("Insufficient balance for stake");
  // The table's rule (minimum stake, cap) is checked before any coin moves,
  // and the table is written with the debit in one batch, never before it.
  if (auto added = validator_set_insert(*chain.validators, address, stake); !added.ok()) return added;
  auto sp = detail::open_savepoint(chain);
  detail::set_balance(chain, address, balance - stake);
  detail::note_stake_paid(chain, address, stake);
  detail::queue_system_record(chain, address, address, stake, "validator_stake");
  // Marks the table as changed, so that the commit below takes it along with the debit.
  chain.books.journal.validators_dirty = true;
  auto stored = detail::commit_native_change(chain, sp, "validator stake");
  // The entry was inserted before the savepoint was opened, so it is taken out by hand. The check
  // at the top guarantees that no earlier registration is lost this way.
  if (!stored.ok()) chain.validators->validators.erase(address);
  return stored;
}

// The pointer leads into chain.blocks and must not be kept across a change to it. With no signed
// block among the newest 1000, the answer is null.
const zblock::ZBlock* newest_made_block(const Blockchain& chain) {
  // Sealed writes, which name no producer, come between the made blocks.
  constexpr std::size_t kLookBack = 1000;
  std::size_t looked = 0;
  for (auto it = chain.blocks.rbegin(); it != chain.blocks.rend() && looked < kLookBack; ++it, ++looked)
    if (!it->validator_signature.empty()) return &*it;
  return nullptr;
}

// Accepts a stake reported by a producer only if it agrees with the proof in the newest made
// block. The report may have been read before or after that block raised the stake, so both
// readings are tried, and the stake after the raise is what enters the table.
ztypes::Status adopt_producer_stake(Blockchain& chain, const std::string& producer, Amount reported) {
  if (chain.validators->validators.contains(producer)) return ztypes::err("Validator already registered");
  const zblock::ZBlock* made = newest_made_block(chain);
  if (!made || producer.empty() || made->validator_signature != producer)
    return ztypes::err("Not the producer of the newest block");
  const zblock::ZBlock& newest = *made;
  // The proof is a hash of the stake's text, so a stake cannot be read from it, only tested
  // against it.
  auto proves = [&](Amount stake) { return newest.stake_proof == ztypes::sha3_hex_id(ztypes::amount_to_text(stake)); };
  // The block proves the stake it was made with; its reward then raised it.
  const ztypes::uint256 reward = ztypes::uint256::from_u128(detail::block_reward(newest));
  // Eight percent of the reward, rounded down: a reward of 50 gives 4. The product is formed in
  // 256 bits because it could overflow 128.
  const Amount raise = (reward * 80 / 1000).low_u128();
  std::optional<Amount> stake;
  // With a raise of 4 and a block made with 100, a report of 104 is proven by 104 - 4 and kept as
  // it is. A report of 100 fails here and, if the block's records leave it unchanged, becomes 104
  // below. The first comparison keeps the subtraction from wrapping.
  if (reported >= raise && proves(reported - raise)) {
    stake = reported;  // read after the block
  } else if (auto made_with = detail::stake_after_records(newest, producer, reported); made_with && proves(*made_with)) {
    // Stops at the largest amount instead of wrapping round to a tiny stake.
    stake = ztypes::kAmountMax - *made_with < raise ? ztypes::kAmountMax : *made_with + raise;  // read before it
  }
  if (!stake) return ztypes::err("Stake proof does not match");
  if (auto inserted = validator_set_insert(*chain.validators, producer, *stake); !inserted.ok()) return inserted;
  persist_validators(chain);
  return {};
}

std::vector<std::string> validator_addresses(const ValidatorSet& set) {
  std::vector<std::string> out;
  for (const auto& [address, _] : set.validators) out.push_back(address);
  return out;
}

// Draws a validator with a chance proportional to its stake, yet the same number, text and table
// give the same choice. An empty table or one with no stake at all gives none.
std::optional<std::string> choose_validator_by_stake(const std::map<std::string, Validator>& validators,
                                                     std::uint64_t number, std::string_view text) {
  using ztypes::uint256;
  uint256 total = 0;  // wide: a sum of 128-bit stakes can pass 2^128
  for (const auto& [_, v] : validators) total = total + uint256::from_u128(v.stake);
  if (validators.empty() || total == 0) return std::nullopt;
  const std::string seed = fmt::format("{}:{}", number, text);
  const auto digest = ztypes::sha3_256(seed);
  Amount first = 0;
  // Reads the digest's first 16 bytes with the lowest byte first: bytes 01 02 followed by zeros
  // give 513. Another byte order would choose other validators.
  for (int i = 15; i >= 0; --i) first = (first << 8) | digest[i];
  const uint256 r = uint256::from_u128(first) % total;
  uint256 running = 0;
  // Stakes are laid end to end in key order. With 10, 30 and 60, a draw of 35 is past 10 but below
  // 40, so the second is chosen. A stake of zero covers no draw and is never chosen.
  for (const auto& [key, v] : validators) {
    running = running + uint256::from_u128(v.stake);
    if (r < running) return key;
  }
  return std::nullopt;
}

void validator_to_json(const Validator& validator, std::string& out) {
  out += "{\"address\":";
  // Bytes that are not valid UTF-8 are replaced; the library's default would throw.
  out += nlohmann::json(validator.address).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ",\"stake\":";
  // Written as text, since the JSON library's integers hold 64 bits and a stake may need 128.
  out += ztypes::amount_to_text(validator.stake);
  out += '}';
}

// The map's order fixes the order of the members, so equal tables give identical text.
std::string validators_to_json(const std::map<std::string, Validator>& validators) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, v] : validators) {
    if (!first) out += ',';
    first = false;
    out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ':';
    validator_to_json(v, out);
  }
  out += '}';
  return out;
}

// Writes the table, the monthly pool and the refundable stakes in one batch, so the three cannot
// be stored out of step. Without storage it returns at once and leaves the journal's marks as they
// are.
void persist_validators(Blockchain& chain) {
  if (!storage_enabled(chain)) return;
  std::map<std::string, Validator> copy;
  {
    copy = chain.validators->validators;
  }
  zcore::WriteBatch batch;
  batch.put(std::string(detail::kValidatorsKey), validators_to_json(copy));
  batch.put(std::string(detail::kMonthlyPoolKey), detail::u128_le_bytes(chain.payouts.validator_monthly_pool));
  detail::put_stake_refundable(batch, chain);
  if (auto s = chain.books.store->write(batch); !s.ok()) {
    detail::log(chain).err(fmt::format("⚠️  persist_validators: {}", s.error()));
    detail::log(chain).err(fmt::format("⚠️  persist_monthly_pool: {}", s.error()));
    chain.books.journal.validators_dirty = true;  // the next batch tries again
    return;
  }
  chain.books.journal.validators_dirty = false;
  // Remembers the pool figure now in the store; after a failed write the old figure stands.
  chain.books.journal.stored_monthly_pool = chain.payouts.validator_monthly_pool;
}

}  // namespace zchain
