#pragma once
// Governance proposals and weighted votes. Runs under its own lock, never
// together with the chain lock.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zcore/kv_store.hpp"
#include "ztypes/result.hpp"

namespace zchain {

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
  bool operator==(const Proposal&) const = default;
};

struct GovernanceStore {
  std::map<std::string, Proposal> proposals;
  std::map<std::string, std::uint64_t> vote_weights;
  std::uint64_t quorum = 100;
  /// Who voted on each proposal: one vote per voter.
  std::map<std::string, std::set<std::string>> voters;
  /// Where proposals and votes are written; none keeps them in memory only.
  std::shared_ptr<zcore::KvStore> store;
};

/// Longest title and description a proposal may carry, in bytes, and most proposals kept.
inline constexpr std::size_t kMaxProposalTitle = 256;
inline constexpr std::size_t kMaxProposalDescription = 16 * 1024;
inline constexpr std::size_t kMaxProposals = 10'000;

/// Creates "prop_{n}" and stores it; past kMaxProposals "Too many proposals". A store failure is returned and nothing is kept.
ztypes::Result<std::string> create_proposal(GovernanceStore& gov, std::string title, std::string description,
                                            std::string proposer);
/// Counts one vote; a second vote of the same voter is refused ("Already voted").
ztypes::Status vote_proposal(GovernanceStore& gov, const std::string& id, const std::string& voter, bool support,
                             std::uint64_t weight);
/// Marks a Passed proposal Executed and stores it; returns its title.
/// Refusals, changing nothing: "Proposal not found", "Proposal not passed", the store's failure.
ztypes::Result<std::string> execute_proposal(GovernanceStore& gov, const std::string& id);
/// Copies of every proposal (ascending id text).
std::vector<Proposal> list_proposals(const GovernanceStore& gov);
/// Reads the stored proposals and voters (start-up).
ztypes::Status load_governance(GovernanceStore& gov);

}  // namespace zchain
