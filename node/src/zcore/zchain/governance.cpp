#include "zcore/zchain/governance.hpp"

#include <nlohmann/json.hpp>

namespace zchain {
namespace {

constexpr std::string_view kProposalPrefix = "state:gov:prop:";
constexpr std::string_view kVoterPrefix = "state:gov:voter:";

std::string proposal_json(const Proposal& p) {
  nlohmann::json j = nlohmann::json::array(
      {p.id, p.title, p.description, p.proposer, p.votes_for, p.votes_against, static_cast<int>(p.status)});
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return UINT64_MAX - a < b ? UINT64_MAX : a + b; }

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

ztypes::Result<std::string> create_proposal(GovernanceStore& gov, std::string title, std::string description,
                                            std::string proposer) {
  if (gov.proposals.size() >= kMaxProposals) return ztypes::err("Too many proposals");
  Proposal p;
  p.id = "prop_" + std::to_string(gov.proposals.size());
  p.title = std::move(title);
  p.description = std::move(description);
  p.proposer = std::move(proposer);
  if (gov.store) {
    if (auto s = gov.store->put(std::string(kProposalPrefix) + p.id, proposal_json(p)); !s.ok())
      return ztypes::err(s.error());
  }
  std::string id = p.id;
  gov.proposals[id] = std::move(p);
  return id;
}

ztypes::Status vote_proposal(GovernanceStore& gov, const std::string& id, const std::string& voter, bool support,
                             std::uint64_t weight) {
  auto it = gov.proposals.find(id);
  if (it == gov.proposals.end()) return ztypes::err("Proposal not found");
  Proposal p = it->second;
  if (p.status == ProposalStatus::Rejected || p.status == ProposalStatus::Executed)
    return ztypes::err("Proposal already finalized");
  if (gov.voters[id].count(voter)) return ztypes::err("Already voted");
  (support ? p.votes_for : p.votes_against) = saturating_add(support ? p.votes_for : p.votes_against, weight);
  if (saturating_add(p.votes_for, p.votes_against) >= gov.quorum)
    p.status = p.votes_against < p.votes_for ? ProposalStatus::Passed : ProposalStatus::Rejected;
  if (gov.store) {
    zcore::WriteBatch batch;
    batch.put(std::string(kProposalPrefix) + id, proposal_json(p));
    batch.put(std::string(kVoterPrefix) + id + ":" + voter, "");
    if (auto s = gov.store->write(batch); !s.ok()) return s;
  }
  gov.voters[id].insert(voter);
  it->second = std::move(p);
  return {};
}

ztypes::Result<std::string> execute_proposal(GovernanceStore& gov, const std::string& id) {
  auto it = gov.proposals.find(id);
  if (it == gov.proposals.end()) return ztypes::err("Proposal not found");
  if (it->second.status != ProposalStatus::Passed) return ztypes::err("Proposal not passed");
  Proposal p = it->second;
  p.status = ProposalStatus::Executed;
  if (gov.store) {
    if (auto s = gov.store->put(std::string(kProposalPrefix) + id, proposal_json(p)); !s.ok())
      return ztypes::err(s.error());
  }
  it->second = std::move(p);
  return it->second.title;
}

std::vector<Proposal> list_proposals(const GovernanceStore& gov) {
  std::vector<Proposal> out;
  for (const auto& [_, p] : gov.proposals) out.push_back(p);
  return out;
}

ztypes::Status load_governance(GovernanceStore& gov) {
  if (!gov.store) return {};
  auto s = gov.store->scan(kProposalPrefix, [&](std::string_view key, std::string_view value) {
    if (key.substr(0, kProposalPrefix.size()) != kProposalPrefix) return false;
    auto j = nlohmann::json::parse(value, nullptr, false);
    if (!j.is_array() || j.size() != 7) return true;
    try {
      Proposal p{j[0].get<std::string>(), j[1].get<std::string>(), j[2].get<std::string>(),
                 j[3].get<std::string>(), j[4].get<std::uint64_t>(), j[5].get<std::uint64_t>(),
                 static_cast<ProposalStatus>(j[6].get<int>() & 3)};
      gov.proposals[p.id] = std::move(p);
    } catch (const std::exception&) {
    }
    return true;
  });
  if (!s.ok()) return s;
  return gov.store->scan(kVoterPrefix, [&](std::string_view key, std::string_view) {
    if (key.substr(0, kVoterPrefix.size()) != kVoterPrefix) return false;
    auto rest = key.substr(kVoterPrefix.size());
    auto colon = rest.find(':');
    if (colon != std::string_view::npos)
      gov.voters[std::string(rest.substr(0, colon))].insert(std::string(rest.substr(colon + 1)));
    return true;
  });
}

}  // namespace zchain
