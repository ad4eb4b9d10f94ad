/*
 * Runs proposals and votes in a GovernanceStore, and keeps on the chain the balances and deposits
 * they depend on. A snapshot number ties the two sides together: the chain gives it out, the
 * proposal carries it, and votes are weighed by balances as they stood then. While a snapshot is
 * open, the first later change of an account's balance saves the old value; releasing the snapshot
 * frees the deposit and prunes values no longer needed. Proposal changes reach the store before
 * memory, so a failed write leaves the proposal in memory as it was. After loading, open_snapshots
 * and open_holds give what keep_vote_snapshots and keep_proposal_holds need.
 */
#include "zcore/zchain/governance.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hash.hpp"

namespace zchain {
namespace {

constexpr std::string_view kProposalPrefix = "state:gov:prop:";
constexpr std::string_view kVoterPrefix = "state:gov:voter:";

// Invalid UTF-8 in a title or description is replaced; by default the JSON library would throw on
// it.
std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// load_governance reads these eleven members by position and tells formats apart by their number,
// so the order must stay. The voting_ended flag is not part of the record.
std::string proposal_json(const Proposal& p) {
  return compact(nlohmann::json::array({p.id, p.title, p.description, p.proposer, p.votes_for, p.votes_against,
                                        static_cast<int>(p.status), p.snapshot, p.created_at,
                                        ztypes::amount_to_text(p.deposit), p.signature}));
}

// Tests the room left before adding, since the sum itself would wrap: with a one below the maximum
// and b = 3, the room is 1 and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return UINT64_MAX - a < b ? UINT64_MAX : a + b; }

// Rounds down, so 1.9 coins count as 1, and caps at the largest 64-bit value instead of cutting
// off high bits.
std::uint64_t whole_coins(Amount units) {
  const Amount coins = units / ztypes::kUnitsPerCoin;
  return coins > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(coins);
}

// Without a store this succeeds, and governance then lives in memory only.
ztypes::Status store_proposal(GovernanceStore& gov, const Proposal& p) {
  if (!gov.store) return {};
  return gov.store->put(std::string(kProposalPrefix) + p.id, proposal_json(p));
}

}  // namespace

std::string proposal_status_text(ProposalStatus status) {
  switch (status) {
    case ProposalStatus::Active: return "Active";
    case ProposalStatus::Passed: return "Passed";
    case ProposalStatus::Rejected: return "Rejected";
    case ProposalStatus::Executed: return "Executed";
  }
  return "Active";
}

// Covers only what is fixed at creation; votes, status, snapshot and deposit do not change the
// hash.
std::string proposal_hash(const Proposal& p) {
  return ztypes::sha3_hex_id(
      "gov_proposal:" + compact(nlohmann::json::array({p.id, p.title, p.description, p.proposer, p.created_at})));
}

// The deposit doubles each time the number of open proposals passes another step: at twice the
// step it is four times the base. The cap of 40 bounds the shift.
Amount proposal_deposit(std::size_t open_in_all) {
  const std::size_t doublings = std::min<std::size_t>(open_in_all / kProposalDepositDoublingStep, 40);
  return (Amount{kProposalDepositBaseCoins} * ztypes::kUnitsPerCoin) << doublings;
}

std::size_t open_proposals(const GovernanceStore& gov) {
  return static_cast<std::size_t>(
      std::count_if(gov.proposals.begin(), gov.proposals.end(), [](const auto& entry) { return proposal_open(entry.second); }));
}

// Closes voting on each open proposal whose deadline is now or earlier, and returns the snapshots
// that can be released. All rejections go to the store in one batch before memory changes, so
// after a failed write the call can simply be made again.
ztypes::Result<std::vector<std::uint64_t>> end_voting_periods(GovernanceStore& gov, std::int64_t now) {
  // Pointers into the map stay good because nothing is inserted or erased before they are used.
  std::vector<Proposal*> ending;
  for (auto& [_, p] : gov.proposals)
    // A record written before creation times were kept has no known deadline: it stays as it was.
    if (proposal_open(p) && p.created_at != 0 && voting_deadline(p) <= now) ending.push_back(&p);
  if (ending.empty()) return std::vector<std::uint64_t>{};
  zcore::WriteBatch batch;
  for (const Proposal* p : ending) {
    // A proposal that already passed keeps its status, so its record needs no rewrite; it only
    // gets the voting_ended mark in memory below.
    if (p->status != ProposalStatus::Active) continue;
    Proposal rejected = *p;
    rejected.status = ProposalStatus::Rejected;
    batch.put(std::string(kProposalPrefix) + p->id, proposal_json(rejected));
  }
  if (gov.store && !batch.empty())
    if (auto s = gov.store->write(batch); !s.ok()) return ztypes::err(s.error());
  std::vector<std::uint64_t> closed;
  for (Proposal* p : ending) {
    if (p->status == ProposalStatus::Active) p->status = ProposalStatus::Rejected;
    p->voting_ended = true;
    // Snapshot 0 means none was taken, so there is nothing to release.
    if (p->snapshot != 0) closed.push_back(p->snapshot);
  }
  return closed;
}

// An empty signature passes, and create_proposal does not record one either.
ztypes::Status check_proposal_signature_unused(const GovernanceStore& gov, std::string_view signature) {
  if (!signature.empty() && gov.used_signatures.count(std::string(signature))) return ztypes::err("Signature already used");
  return {};
}

// Counts both limits in one pass. Comparing balance keys rather than the given text makes
// spellings that share a key count as one proposer. With a limit of 3 per proposer, the third is
// accepted with mine at 2 and the fourth is refused.
ztypes::Status check_room_for_proposal(const GovernanceStore& gov, std::string_view proposer) {
  const std::string account = balance_key(proposer);
  std::size_t open = 0, mine = 0;
  for (const auto& [_, p] : gov.proposals) {
    if (!proposal_open(p)) continue;
    ++open;
    if (balance_key(p.proposer) == account) ++mine;
  }
  if (open >= gov.max_open) return ztypes::err("Too many proposals");
  if (mine >= gov.max_open_per_proposer) return ztypes::err("Too many open proposals for this proposer");
  return {};
}

// Both checks run before anything is built or stored. The proposal is written first and added to
// memory only on success, so a failed write uses up neither an id nor the signature.
ztypes::Result<std::string> create_proposal(GovernanceStore& gov, std::string title, std::string description,
                                            std::string proposer, std::uint64_t snapshot, std::int64_t created_at,
                                            Amount deposit, std::string signature) {
  if (auto unused = check_proposal_signature_unused(gov, signature); !unused.ok()) return ztypes::err(unused.error());
  if (auto room = check_room_for_proposal(gov, proposer); !room.ok()) return ztypes::err(room.error());
  Proposal p;
  // Numbers run prop_0, prop_1 and so on. They stay unique because no function here erases a
  // proposal; removing one would let the size repeat an id.
  p.id = "prop_" + std::to_string(gov.proposals.size());
  p.title = std::move(title);
  p.description = std::move(description);
  p.proposer = std::move(proposer);
  p.snapshot = snapshot;
  p.created_at = created_at;
  p.deposit = deposit;
  p.signature = std::move(signature);
  if (auto s = store_proposal(gov, p); !s.ok()) return ztypes::err(s.error());
  std::string id = p.id;
  // The signature has to be read before p is moved into the map on the next line.
  if (!p.signature.empty()) gov.used_signatures.insert(p.signature);
  gov.proposals[id] = std::move(p);
  return id;
}

// The vote is counted on a copy, which replaces the proposal only after the store has accepted it.
// An error on the way leaves the tally unchanged.
ztypes::Result<VoteOutcome> vote_proposal(GovernanceStore& gov, const std::string& id, const std::string& voter,
                                          bool support, std::uint64_t weight) {
  auto it = gov.proposals.find(id);
  if (it == gov.proposals.end()) return ztypes::err("Proposal not found");
  Proposal p = it->second;
  if (p.voting_ended && p.status == ProposalStatus::Passed) return ztypes::err("Voting period ended");
  if (!proposal_open(p)) return ztypes::err("Proposal already finalized");
  if (gov.voters[id].count(voter)) return ztypes::err("Already voted");
  (support ? p.votes_for : p.votes_against) = saturating_add(support ? p.votes_for : p.votes_against, weight);
  // The quorum counts both sides together, and a tie rejects. With a quorum of 100, 60 for and 40
  // against passes, while 50 and 50 is rejected. Below the quorum the status stays as it was.
  if (saturating_add(p.votes_for, p.votes_against) >= gov.quorum)
    p.status = p.votes_against < p.votes_for ? ProposalStatus::Passed : ProposalStatus::Rejected;
  if (gov.store) {
    // The new tally and the voter's mark share a batch, so a restart does not find a counted vote
    // whose voter could vote again.
    zcore::WriteBatch batch;
    batch.put(std::string(kProposalPrefix) + id, proposal_json(p));
    batch.put(std::string(kVoterPrefix) + id + ":" + voter, "");
    if (auto s = gov.store->write(batch); !s.ok()) return ztypes::err(s.error());
  }
  gov.voters[id].insert(voter);
  it->second = std::move(p);
  // Tells the caller whether this vote closed the proposal, and which snapshot belongs to it. It
  // reads the map entry because p has been moved from.
  return VoteOutcome{!proposal_open(it->second), it->second.snapshot};
}

// Records the change from Passed to Executed and does nothing else. A second call fails, as the
// status is no longer Passed.
ztypes::Result<Proposal> execute_proposal(GovernanceStore& gov, const std::string& id) {
  auto it = gov.proposals.find(id);
  if (it == gov.proposals.end()) return ztypes::err("Proposal not found");
  if (it->second.status != ProposalStatus::Passed) return ztypes::err("Proposal not passed");
  Proposal p = it->second;
  p.status = ProposalStatus::Executed;
  if (auto s = store_proposal(gov, p); !s.ok()) return ztypes::err(s.error());
  it->second = std::move(p);
  return it->second;
}

// Pages count from 1, and page 0 is read as the first. The test on index keeps the advance within
// the map: were a page to hold 10, 25 proposals would allow index 2, skip 20 and return 5. Index 3
// returns an empty page.
std::vector<Proposal> list_proposals_page(const GovernanceStore& gov, std::uint64_t page) {
  const std::uint64_t index = page == 0 ? 0 : page - 1;
  std::vector<Proposal> out;
  if (index > gov.proposals.size() / kProposalsPerPage) return out;
  auto it = gov.proposals.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index * kProposalsPerPage));
  for (; it != gov.proposals.end() && out.size() < kProposalsPerPage; ++it) out.push_back(it->second);
  return out;
}

// The set to hand to keep_vote_snapshots; proposals without a snapshot are left out.
std::set<std::uint64_t> open_snapshots(const GovernanceStore& gov) {
  std::set<std::uint64_t> open;
  for (const auto& [_, p] : gov.proposals)
    if (proposal_open(p) && p.snapshot != 0) open.insert(p.snapshot);
  return open;
}

// Rebuilds the deposits still held from the proposals themselves, keyed by snapshot, in the form
// keep_proposal_holds takes.
std::map<std::uint64_t, ProposalHold> open_holds(const GovernanceStore& gov) {
  std::map<std::uint64_t, ProposalHold> holds;
  for (const auto& [_, p] : gov.proposals)
    if (proposal_open(p) && p.snapshot != 0 && p.deposit != 0) holds[p.snapshot] = {balance_key(p.proposer), p.deposit};
  return holds;
}

// Reads proposals, then voters, and adds them to what gov already holds. Older records leave the
// fields they lack at their defaults.
ztypes::Status load_governance(GovernanceStore& gov) {
  if (!gov.store) return {};
  auto s = zcore::read_records(*gov.store, kProposalPrefix, [&](std::string_view, std::string_view value) -> ztypes::Status {
    auto j = nlohmann::json::parse(value, nullptr, false);
    // Seven members: written before snapshots and creation times were kept;
    // nine: before deposits and signatures were.
    if (!j.is_array() || (j.size() != 7 && j.size() != 9 && j.size() != 11)) return ztypes::err("not a proposal");
    // A member of the wrong type makes get throw; the catch turns that into an error for this
    // record.
    try {
      const int status = j[6].get<int>();
      // Checked before the cast, so no number outside the four statuses becomes a ProposalStatus.
      if (status < 0 || status > 3) return ztypes::err("not a proposal status");
      Proposal p{j[0].get<std::string>(), j[1].get<std::string>(), j[2].get<std::string>(),
                 j[3].get<std::string>(), j[4].get<std::uint64_t>(), j[5].get<std::uint64_t>(),
                 static_cast<ProposalStatus>(status)};
      if (j.size() >= 9) {
        p.snapshot = j[7].get<std::uint64_t>();
        p.created_at = j[8].get<std::int64_t>();
      }
      if (j.size() == 11) {
        auto deposit = ztypes::parse_amount_text(j[9].get<std::string>());
        if (!deposit.ok()) return ztypes::err(deposit.error());
        p.deposit = *deposit;
        p.signature = j[10].get<std::string>();
        // Refills the used signatures, so a signature stays used after a restart.
        if (!p.signature.empty()) gov.used_signatures.insert(p.signature);
      }
      gov.proposals[p.id] = std::move(p);
    } catch (const std::exception& e) {
      return ztypes::err(e.what());
    }
    return {};
  });
  if (!s.ok()) return s;
  return zcore::read_records(*gov.store, kVoterPrefix, [&](std::string_view key, std::string_view) -> ztypes::Status {
    auto rest = key.substr(kVoterPrefix.size());
    // Splits at the first colon: an id of the form prop_N has none, while the voter's text may
    // contain more.
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return ztypes::err("no proposal id in the key");
    gov.voters[std::string(rest.substr(0, colon))].insert(std::string(rest.substr(colon + 1)));
    return {};
  });
}

// ---- balances fixed for votes ----------------------------------------------

ztypes::Status check_proposer_balance(const Blockchain& chain, std::string_view proposer) {
  // Compares whole coins rounded down, so a balance a fraction under the minimum is refused.
  if (whole_coins(balance_of(chain, proposer)) < kMinProposerCoins)
    return ztypes::err(fmt::format("Proposing requires a balance of at least {} ZANVO", kMinProposerCoins));
  return {};
}

// Opens the snapshot in memory, then commits; a failed commit takes back both the number and the
// open mark. No balance is copied here: values are saved later, as they change.
ztypes::Result<std::uint64_t> take_vote_snapshot(Blockchain& chain) {
  auto& vs = chain.ledger.vote_snapshots;
  const std::uint64_t snapshot = vs.taken + 1;
  vs.taken = snapshot;
  vs.open.insert(snapshot);
  // The number is stored before any proposal names it, so none is given twice.
  if (auto s = detail::commit_batch(chain, {}); !s.ok()) {
    vs.open.erase(snapshot);
    vs.taken = snapshot - 1;
    return ztypes::err(s.code(), fmt::format("Failed to store governance snapshot: {}", s.error()));
  }
  return snapshot;
}

namespace {

// Drops the values no open snapshot asks for: those noted before the oldest.
void prune_vote_values(Blockchain& chain) {
  auto& vs = chain.ledger.vote_snapshots;
  // With no snapshot open the limit is the maximum, so all saved values go.
  const std::uint64_t oldest = vs.open.empty() ? UINT64_MAX : *vs.open.begin();
  for (auto it = vs.before.begin(); it != vs.before.end();) {
    auto& values = it->second;
    // Values stand in rising snapshot order, so one cut is enough: with 4 the oldest open, notes
    // at 2 and 3 go and one at 5 stays.
    const auto kept = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first >= oldest; });
    if (kept != values.begin()) {
      values.erase(values.begin(), kept);
      // Marked even when the whole list goes, so that put_vote_snapshots removes the stored
      // record.
      chain.books.journal.dirty_vote_before.insert(it->first);
    }
    it = values.empty() ? vs.before.erase(it) : std::next(it);
  }
}

}  // namespace

namespace {

// Lowers the account's total by this snapshot's deposit, stopping at 0, and drops a total that
// reaches 0. The hold is erased last because account and amount refer into it.
void let_hold_go(VoteSnapshots& vs, std::uint64_t snapshot) {
  auto hold = vs.holds.find(snapshot);
  if (hold == vs.holds.end()) return;
  auto& [account, amount] = hold->second;
  if (auto held = vs.held.find(account); held != vs.held.end()) {
    held->second = held->second < amount ? 0 : held->second - amount;
    if (held->second == 0) vs.held.erase(held);
  }
  vs.holds.erase(hold);
}

}  // namespace

// The deposit is let go even if the snapshot is not open. Releasing the same snapshot again
// changes nothing.
void release_vote_snapshot(Blockchain& chain, std::uint64_t snapshot) {
  let_hold_go(chain.ledger.vote_snapshots, snapshot);
  if (chain.ledger.vote_snapshots.open.erase(snapshot) == 0) return;
  prune_vote_values(chain);
}

// Compares with the spendable amount, not the full balance; the message rounds the deposit down to
// whole coins.
ztypes::Status check_proposal_deposit(const Blockchain& chain, std::string_view proposer, Amount amount) {
  if (detail::spendable(chain, std::string(proposer)) < amount)
    return ztypes::err(fmt::format("Insufficient spendable balance for the proposal deposit of {} ZANVO (held until the "
                                   "proposal closes)",
                                   ztypes::amount_to_text(amount / ztypes::kUnitsPerCoin)));
  return {};
}

// Debits nothing: it records the deposit under its snapshot and raises the account's held total.
// An earlier hold under the same snapshot is let go first, so it is not counted twice.
void hold_proposal_deposit(Blockchain& chain, std::uint64_t snapshot, std::string_view proposer, Amount amount) {
  if (amount == 0) return;
  const std::string account = balance_key(proposer);
  auto& vs = chain.ledger.vote_snapshots;
  let_hold_go(vs, snapshot);
  vs.holds[snapshot] = {account, amount};
  Amount& held = vs.held[account];
  held = detail::saturating_add(held, amount);
}

// Replaces all holds and sums the totals anew, so an account with deposits of 100 and 200 has 300
// held.
void keep_proposal_holds(Blockchain& chain, const std::map<std::uint64_t, ProposalHold>& holds) {
  auto& vs = chain.ledger.vote_snapshots;
  vs.holds.clear();
  vs.held.clear();
  for (const auto& [snapshot, hold] : holds) {
    vs.holds[snapshot] = {hold.account, hold.amount};
    Amount& held = vs.held[hold.account];
    held = detail::saturating_add(held, hold.amount);
  }
}

Amount held_for_proposals(const Blockchain& chain, std::string_view address) {
  auto it = chain.ledger.vote_snapshots.held.find(balance_key(address));
  return it == chain.ledger.vote_snapshots.held.end() ? 0 : it->second;
}

// Replaces the open set and prunes at once. Saved values must be loaded before this call for the
// pruning to reach them.
void keep_vote_snapshots(Blockchain& chain, std::set<std::uint64_t> open) {
  chain.ledger.vote_snapshots.open = std::move(open);
  prune_vote_values(chain);
}

// With notes (2, 50 coins) and (4, 80 coins), snapshot 3 gives 80: the balance did not change
// between 3 and 4. If no note is recent enough, the balance has not changed since and the present
// one counts. Snapshot 0 also uses the present balance.
std::uint64_t vote_power_at(const Blockchain& chain, std::string_view address, std::uint64_t snapshot) {
  const std::string key = balance_key(address);
  if (snapshot != 0) {
    auto it = chain.ledger.vote_snapshots.before.find(key);
    if (it != chain.ledger.vote_snapshots.before.end()) {
      // The first change at or after the snapshot kept the value it had then.
      for (const auto& [taken, value] : it->second)
        if (taken >= snapshot) return whole_coins(value);
    }
  }
  return whole_coins(balance_of(chain, key));
}

namespace detail {

// Takes the balance from before a change, and keeps just the first one after the newest snapshot.
// With 4 taken, a balance going from 80 to 70 to 60 leaves the single note (4, 80). Nothing is
// noted while no snapshot is open.
void note_vote_balance(Blockchain& chain, const std::string& key, Amount before) {
  auto& vs = chain.ledger.vote_snapshots;
  if (vs.open.empty() || vs.taken < *vs.open.begin()) return;
  auto& values = vs.before[key];
  if (!values.empty() && values.back().first >= vs.taken) return;
  values.emplace_back(vs.taken, before);
  chain.books.journal.dirty_vote_before.insert(key);
}

// Writes only the accounts marked as changed, and removes the record of one with no values left.
// The marks are read here, not cleared.
void put_vote_snapshots(zcore::WriteBatch& batch, const Blockchain& chain) {
  for (const auto& key : chain.books.journal.dirty_vote_before) {
    auto it = chain.ledger.vote_snapshots.before.find(key);
    std::string store_key = std::string(kVoteSnapshotPrefix) + key;
    if (it == chain.ledger.vote_snapshots.before.end() || it->second.empty()) {
      batch.remove(std::move(store_key));
      continue;
    }
    nlohmann::json values = nlohmann::json::array();
    // Pairs keep their rising order, which pruning and vote_power_at rely on after a reload.
    for (const auto& [taken, value] : it->second) values.push_back({taken, ztypes::amount_to_text(value)});
    batch.put(std::move(store_key), compact(values));
  }
}

// Replaces the saved values in memory with the stored ones; the open set is not touched. A record
// that is not a list of number and amount pairs gives an error.
ztypes::Status load_vote_snapshots(Blockchain& chain) {
  chain.ledger.vote_snapshots.before.clear();
  return zcore::read_records(*chain.books.store, kVoteSnapshotPrefix, [&](std::string_view key, std::string_view value) -> ztypes::Status {
    auto j = nlohmann::json::parse(value, nullptr, false);
    if (!j.is_array()) return ztypes::err("not a JSON array");
    std::vector<std::pair<std::uint64_t, Amount>> values;
    for (const auto& item : j) {
      if (!item.is_array() || item.size() != 2 || !item[0].is_number_unsigned() || !item[1].is_string())
        return ztypes::err("not a list of [snapshot, amount] pairs");
      auto amount = ztypes::parse_amount_text(item[1].get<std::string>());
      if (!amount.ok()) return ztypes::err(amount.error());
      values.emplace_back(item[0].get<std::uint64_t>(), *amount);
    }
    if (!values.empty()) chain.ledger.vote_snapshots.before[std::string(key.substr(kVoteSnapshotPrefix.size()))] = std::move(values);
    return {};
  });
}

}  // namespace detail

}  // namespace zchain
