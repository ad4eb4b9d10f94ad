#pragma once
// Governance proposals and weighted votes, and what they cost. The store runs
// under its own lock, never together with the chain lock; the rules that read
// balances (the proposer's minimum, the vote weight fixed at a proposal's
// creation) take the chain and are called under the chain lock.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zcore/kv_store.hpp"
#include "ztypes/amount.hpp"
#include "ztypes/result.hpp"

namespace zchain {

using ztypes::Amount;
struct Blockchain;

enum class ProposalStatus : std::uint8_t { Active, Passed, Rejected, Executed };

/// "Active", "Passed", "Rejected" or "Executed".
std::string proposal_status_text(ProposalStatus status);

struct Proposal {
  std::string id;
  std::string title;
  std::string description;
  std::string proposer;
  std::uint64_t votes_for = 0;
  std::uint64_t votes_against = 0;
  ProposalStatus status = ProposalStatus::Active;
  /// The balance snapshot its votes are weighed at; 0 for a proposal stored
  /// before snapshots were kept (weighed at the balance of the moment).
  std::uint64_t snapshot = 0;
  /// Unix seconds of its creation; 0 for a proposal stored before it was kept.
  std::int64_t created_at = 0;
  /// What opening it held from the proposer's balance until it closes.
  Amount deposit = 0;
  /// The signature of the request that opened it: a request is taken once.
  std::string signature;
  /// Its voting period is over (not stored: the creation time says it).
  bool voting_ended = false;
  bool operator==(const Proposal&) const = default;
};

/// "prop_N" ids in the order of N (shorter numbers first, then by digits).
struct ProposalIdOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  }
};

struct GovernanceStore {
  std::map<std::string, Proposal, ProposalIdOrder> proposals;
  std::map<std::string, std::uint64_t> vote_weights;
  std::uint64_t quorum = 100;
  /// Who voted on each proposal: one vote per voter.
  std::map<std::string, std::set<std::string>> voters;
  /// The signatures of every request that opened a proposal.
  std::set<std::string> used_signatures;
  /// Where proposals and votes are written; none keeps them in memory only.
  std::shared_ptr<zcore::KvStore> store;
  /// Most proposals open (Active or Passed) at once, and per proposer account.
  std::size_t max_open = 10'000;
  std::size_t max_open_per_proposer = 3;
};

/// Longest title and description a proposal may carry, in bytes.
inline constexpr std::size_t kMaxProposalTitle = 256;
inline constexpr std::size_t kMaxProposalDescription = 16 * 1024;
/// Whole coins a proposer must hold to open a proposal.
inline constexpr std::uint64_t kMinProposerCoins = 100;
/// Proposals per page of the lists.
inline constexpr std::size_t kProposalsPerPage = 100;
/// Seconds a proposal takes votes after its creation.
inline constexpr std::int64_t kVotingPeriodSeconds = 7 * 86'400;
/// What opening a proposal holds from the proposer's balance until the
/// proposal closes: 100 coins while fewer than 500 proposals are open in all,
/// twice that for each further 500, so that filling the table would hold
/// more coins than exist while everyday proposals hold 100.
inline constexpr std::uint64_t kProposalDepositBaseCoins = 100;
inline constexpr std::size_t kProposalDepositDoublingStep = 500;
Amount proposal_deposit(std::size_t open_in_all);

/// True while a proposal takes votes and counts against the caps (Active or
/// Passed, its voting period not over). A Passed proposal may still be
/// executed after its period.
inline bool proposal_open(const Proposal& p) {
  return (p.status == ProposalStatus::Active || p.status == ProposalStatus::Passed) && !p.voting_ended;
}
/// When a proposal's voting period ends (Unix seconds).
inline std::int64_t voting_deadline(const Proposal& p) { return p.created_at + kVotingPeriodSeconds; }
/// The proposals open now.
std::size_t open_proposals(const GovernanceStore& gov);

/// Ends the voting period of every open proposal whose deadline is at or
/// before `now`. An Active one, which reached no decision in time, becomes
/// Rejected (stored; final, like a vote that rejects it); a Passed one stays
/// Passed, to be executed, and takes no more votes. Gives the snapshots of the
/// proposals it closed, to let go with their deposits. A store failure
/// changes nothing.
ztypes::Result<std::vector<std::uint64_t>> end_voting_periods(GovernanceStore& gov, std::int64_t now);

/// The digest that binds a signed vote to this proposal and no other of the
/// same id elsewhere: "zTx" + SHA3-256 of its id, title, description,
/// proposer and creation time.
std::string proposal_hash(const Proposal& proposal);

/// Whether `proposer` may open one more proposal: the open proposals in all
/// and those of its account (either address form) under their caps.
/// Refusals: "Too many proposals", "Too many open proposals for this proposer".
ztypes::Status check_room_for_proposal(const GovernanceStore& gov, std::string_view proposer);
/// "Signature already used" when a proposal was opened by this signature.
ztypes::Status check_proposal_signature_unused(const GovernanceStore& gov, std::string_view signature);

/// Creates "prop_{n}" (n counts every proposal ever made) and stores it, after
/// the checks of check_room_for_proposal and, for a signed request, of its
/// signature. A store failure is returned and nothing is kept.
ztypes::Result<std::string> create_proposal(GovernanceStore& gov, std::string title, std::string description,
                                            std::string proposer, std::uint64_t snapshot = 0,
                                            std::int64_t created_at = 0, Amount deposit = 0,
                                            std::string signature = {});
/// What a vote changed: whether it closed the proposal (Rejected), so that
/// its snapshot can be let go.
struct VoteOutcome {
  bool closed = false;
  std::uint64_t snapshot = 0;
};
/// Counts one vote; a second vote of the same voter is refused ("Already voted"),
/// and so is one on a Passed proposal whose voting period ended ("Voting period ended").
ztypes::Result<VoteOutcome> vote_proposal(GovernanceStore& gov, const std::string& id, const std::string& voter,
                                          bool support, std::uint64_t weight);
/// Marks a Passed proposal Executed and stores it; returns it.
/// Refusals, changing nothing: "Proposal not found", "Proposal not passed", the store's failure.
ztypes::Result<Proposal> execute_proposal(GovernanceStore& gov, const std::string& id);
/// Copies of one page (from 1; 0 counts as 1) of kProposalsPerPage proposals, in id order.
std::vector<Proposal> list_proposals_page(const GovernanceStore& gov, std::uint64_t page);
/// The snapshots of the open proposals.
std::set<std::uint64_t> open_snapshots(const GovernanceStore& gov);
/// What an open proposal holds of its proposer's balance.
struct ProposalHold {
  std::string account;  // the proposer's balance key
  Amount amount = 0;
  bool operator==(const ProposalHold&) const = default;
};
/// The deposits the open proposals hold, by snapshot.
std::map<std::uint64_t, ProposalHold> open_holds(const GovernanceStore& gov);
/// Reads the stored proposals and voters (start-up).
ztypes::Status load_governance(GovernanceStore& gov);

// ---- balances fixed for votes (chain lock held) ----

/// The proposer holds at least kMinProposerCoins whole coins; else
/// "Proposing requires a balance of at least 100 ZANVO".
ztypes::Status check_proposer_balance(const Blockchain& chain, std::string_view proposer);
/// Fixes every balance as it is now for the votes on a proposal about to be
/// created; the new snapshot number is stored with the chain's state before
/// it is returned.
ztypes::Result<std::uint64_t> take_vote_snapshot(Blockchain& chain);
/// Lets a snapshot go (its proposal closed, or was never created), and the
/// deposit held with it.
void release_vote_snapshot(Blockchain& chain, std::uint64_t snapshot);
/// The snapshots still asked about (start-up, from the governance store);
/// values kept for no other snapshot are let go.
void keep_vote_snapshots(Blockchain& chain, std::set<std::uint64_t> open);
/// Whether `proposer`'s balance, less what is held already, covers a deposit
/// of `amount`; "Insufficient spendable balance for the proposal deposit of
/// {} ZANVO (held until the proposal closes)" otherwise.
ztypes::Status check_proposal_deposit(const Blockchain& chain, std::string_view proposer, Amount amount);
/// Holds `amount` of `proposer`'s balance with the snapshot of the proposal
/// about to be created (checked by check_proposal_deposit under the same lock).
void hold_proposal_deposit(Blockchain& chain, std::uint64_t snapshot, std::string_view proposer, Amount amount);
/// The deposits of the open proposals (start-up, from the governance store).
void keep_proposal_holds(Blockchain& chain, const std::map<std::uint64_t, ProposalHold>& holds);
/// What open proposals hold of this address's balance.
Amount held_for_proposals(const Blockchain& chain, std::string_view address);
/// The whole coins (capped at 2^64 - 1) `address` held at `snapshot`; its
/// balance of now for snapshot 0.
std::uint64_t vote_power_at(const Blockchain& chain, std::string_view address, std::uint64_t snapshot);

}  // namespace zchain
