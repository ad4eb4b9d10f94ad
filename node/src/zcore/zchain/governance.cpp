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
constexpr std::string_view kVoteSnapshotPrefix = "state:vsnap:";

std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string proposal_json(const Proposal& p) {
  return compact(nlohmann::json::array({p.id, p.title, p.description, p.proposer, p.votes_for, p.votes_against,
                                        static_cast<int>(p.status), p.snapshot, p.created_at}));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return UINT64_MAX - a < b ? UINT64_MAX : a + b; }

std::uint64_t whole_coins(Amount units) {
  const Amount coins = units / ztypes::kUnitsPerCoin;
  return coins > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(coins);
}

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

std::string proposal_hash(const Proposal& p) {
  return ztypes::sha3_hex_id(
      "gov_proposal:" + compact(nlohmann::json::array({p.id, p.title, p.description, p.proposer, p.created_at})));
}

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

ztypes::Result<std::string> create_proposal(GovernanceStore& gov, std::string title, std::string description,
                                            std::string proposer, std::uint64_t snapshot, std::int64_t created_at) {
  if (auto room = check_room_for_proposal(gov, proposer); !room.ok()) return ztypes::err(room.error());
  Proposal p;
  p.id = "prop_" + std::to_string(gov.proposals.size());
  p.title = std::move(title);
  p.description = std::move(description);
  p.proposer = std::move(proposer);
  p.snapshot = snapshot;
  p.created_at = created_at;
  if (auto s = store_proposal(gov, p); !s.ok()) return ztypes::err(s.error());
  std::string id = p.id;
  gov.proposals[id] = std::move(p);
  return id;
}

ztypes::Result<VoteOutcome> vote_proposal(GovernanceStore& gov, const std::string& id, const std::string& voter,
                                          bool support, std::uint64_t weight) {
  auto it = gov.proposals.find(id);
  if (it == gov.proposals.end()) return ztypes::err("Proposal not found");
  Proposal p = it->second;
  if (!proposal_open(p)) return ztypes::err("Proposal already finalized");
  if (gov.voters[id].count(voter)) return ztypes::err("Already voted");
  (support ? p.votes_for : p.votes_against) = saturating_add(support ? p.votes_for : p.votes_against, weight);
  if (saturating_add(p.votes_for, p.votes_against) >= gov.quorum)
    p.status = p.votes_against < p.votes_for ? ProposalStatus::Passed : ProposalStatus::Rejected;
  if (gov.store) {
    zcore::WriteBatch batch;
    batch.put(std::string(kProposalPrefix) + id, proposal_json(p));
    batch.put(std::string(kVoterPrefix) + id + ":" + voter, "");
    if (auto s = gov.store->write(batch); !s.ok()) return ztypes::err(s.error());
  }
  gov.voters[id].insert(voter);
  it->second = std::move(p);
  return VoteOutcome{!proposal_open(it->second), it->second.snapshot};
}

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

std::vector<Proposal> list_proposals_page(const GovernanceStore& gov, std::uint64_t page) {
  const std::uint64_t index = page == 0 ? 0 : page - 1;
  std::vector<Proposal> out;
  if (index > gov.proposals.size() / kProposalsPerPage) return out;
  auto it = gov.proposals.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index * kProposalsPerPage));
  for (; it != gov.proposals.end() && out.size() < kProposalsPerPage; ++it) out.push_back(it->second);
  return out;
}

std::set<std::uint64_t> open_snapshots(const GovernanceStore& gov) {
  std::set<std::uint64_t> open;
  for (const auto& [_, p] : gov.proposals)
    if (proposal_open(p) && p.snapshot != 0) open.insert(p.snapshot);
  return open;
}

ztypes::Status load_governance(GovernanceStore& gov) {
  if (!gov.store) return {};
  auto s = gov.store->scan(kProposalPrefix, [&](std::string_view key, std::string_view value) {
    if (key.substr(0, kProposalPrefix.size()) != kProposalPrefix) return false;
    auto j = nlohmann::json::parse(value, nullptr, false);
    // Seven members: written before snapshots and creation times were kept.
    if (!j.is_array() || (j.size() != 7 && j.size() != 9)) return true;
    try {
      Proposal p{j[0].get<std::string>(), j[1].get<std::string>(), j[2].get<std::string>(),
                 j[3].get<std::string>(), j[4].get<std::uint64_t>(), j[5].get<std::uint64_t>(),
                 static_cast<ProposalStatus>(j[6].get<int>() & 3)};
      if (j.size() == 9) {
        p.snapshot = j[7].get<std::uint64_t>();
        p.created_at = j[8].get<std::int64_t>();
      }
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

// ---- balances fixed for votes ----------------------------------------------

ztypes::Status check_proposer_balance(const Blockchain& chain, std::string_view proposer) {
  if (whole_coins(balance_of(chain, proposer)) < kMinProposerCoins)
    return ztypes::err(fmt::format("Proposing requires a balance of at least {} ZANVO", kMinProposerCoins));
  return {};
}

ztypes::Result<std::uint64_t> take_vote_snapshot(Blockchain& chain) {
  auto& vs = chain.vote_snapshots;
  const std::uint64_t snapshot = vs.taken + 1;
  vs.taken = snapshot;
  vs.open.insert(snapshot);
  // The number is stored before any proposal names it, so none is given twice.
  if (auto s = detail::commit_batch(chain, {}); !s.ok()) {
    vs.open.erase(snapshot);
    vs.taken = snapshot - 1;
    return ztypes::err(fmt::format("Failed to store governance snapshot: {}", s.error()));
  }
  return snapshot;
}

namespace {

// Drops the values no open snapshot asks for: those noted before the oldest.
void prune_vote_values(Blockchain& chain) {
  auto& vs = chain.vote_snapshots;
  const std::uint64_t oldest = vs.open.empty() ? UINT64_MAX : *vs.open.begin();
  for (auto it = vs.before.begin(); it != vs.before.end();) {
    auto& values = it->second;
    const auto kept = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first >= oldest; });
    if (kept != values.begin()) {
      values.erase(values.begin(), kept);
      chain.journal.dirty_vote_before.insert(it->first);
    }
    it = values.empty() ? vs.before.erase(it) : std::next(it);
  }
}

}  // namespace

void release_vote_snapshot(Blockchain& chain, std::uint64_t snapshot) {
  if (chain.vote_snapshots.open.erase(snapshot) == 0) return;
  prune_vote_values(chain);
}

void keep_vote_snapshots(Blockchain& chain, std::set<std::uint64_t> open) {
  chain.vote_snapshots.open = std::move(open);
  prune_vote_values(chain);
}

std::uint64_t vote_power_at(const Blockchain& chain, std::string_view address, std::uint64_t snapshot) {
  const std::string key = balance_key(address);
  if (snapshot != 0) {
    auto it = chain.vote_snapshots.before.find(key);
    if (it != chain.vote_snapshots.before.end()) {
      // The first change at or after the snapshot kept the value it had then.
      for (const auto& [taken, value] : it->second)
        if (taken >= snapshot) return whole_coins(value);
    }
  }
  return whole_coins(balance_of(chain, key));
}

namespace detail {

void note_vote_balance(Blockchain& chain, const std::string& key, Amount before) {
  auto& vs = chain.vote_snapshots;
  if (vs.open.empty() || vs.taken < *vs.open.begin()) return;
  auto& values = vs.before[key];
  if (!values.empty() && values.back().first >= vs.taken) return;
  values.emplace_back(vs.taken, before);
  chain.journal.dirty_vote_before.insert(key);
}

void put_vote_snapshots(zcore::WriteBatch& batch, const Blockchain& chain) {
  for (const auto& key : chain.journal.dirty_vote_before) {
    auto it = chain.vote_snapshots.before.find(key);
    std::string store_key = std::string(kVoteSnapshotPrefix) + key;
    if (it == chain.vote_snapshots.before.end() || it->second.empty()) {
      batch.remove(std::move(store_key));
      continue;
    }
    nlohmann::json values = nlohmann::json::array();
    for (const auto& [taken, value] : it->second) values.push_back({taken, ztypes::amount_to_text(value)});
    batch.put(std::move(store_key), compact(values));
  }
}

ztypes::Status load_vote_snapshots(Blockchain& chain) {
  chain.vote_snapshots.before.clear();
  return chain.store->scan(kVoteSnapshotPrefix, [&](std::string_view key, std::string_view value) {
    if (key.substr(0, kVoteSnapshotPrefix.size()) != kVoteSnapshotPrefix) return false;
    auto j = nlohmann::json::parse(value, nullptr, false);
    if (!j.is_array()) return true;
    std::vector<std::pair<std::uint64_t, Amount>> values;
    for (const auto& item : j) {
      if (!item.is_array() || item.size() != 2 || !item[0].is_number_unsigned() || !item[1].is_string()) continue;
      auto amount = ztypes::parse_amount_text(item[1].get<std::string>());
      if (amount.ok()) values.emplace_back(item[0].get<std::uint64_t>(), *amount);
    }
    if (!values.empty()) chain.vote_snapshots.before[std::string(key.substr(kVoteSnapshotPrefix.size()))] = std::move(values);
    return true;
  });
}

}  // namespace detail

}  // namespace zchain
