// Governance methods over the shared proposal store. Signatures are checked
// before any lock; a vote's weight is capped by the voter's balance, read
// under the chain lock, which is released before the governance lock is taken.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "node/write_path.hpp"
#include "zapi/rest/address_normaliser.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/gov_methods.hpp"
#include "zapi/rpc/params.hpp"
#include "ztypes/zsign.hpp"

namespace zapi {

namespace {

// Written without spaces or line breaks, with non-ASCII characters left as they are, because
// signed messages are built from this text and must match the signer's byte for byte. Invalid
// UTF-8 is replaced instead of making dump throw.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Runs `work` under the governance lock and hands back its result by value. The work must not
// reach for the chain: the two locks are taken one after the other, not one inside the other.
template <class F>
auto with_governance(node::AppState& state, F&& work) {
  return state.governance->with(std::forward<F>(work));
}

}  // namespace

// An empty signature, a verification that fails with an error and a plain mismatch all give false,
// so callers can't tell them apart.
bool signature_confirms(std::string_view message, std::string_view signature, std::string_view address) {
  if (signature.empty()) return false;
  auto verified = ztypes::verify_signature(message, signature, normalize_to_native_address(address));
  return verified.ok() && *verified;
}

// Whole coins only: the division drops the fraction, so a balance of 2.5 coins gives a power of 2
// and one below a full coin gives 0.
std::uint64_t voting_power_of(node::AppState& state, std::string_view address) {
  const ztypes::Amount balance =
      with_chain(state, [&](const zchain::Blockchain& chain) { return zchain::balance_of(chain, address); });
  const ztypes::Amount coins = balance / ztypes::kUnitsPerCoin;
  // Amount can exceed 64 bits, and a bare cast would wrap a huge balance to a small power, so it
  // is capped instead.
  return coins > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(coins);
}

// The hash is computed from the proposal on each call. It is the same value that
// vote_signature_confirms appends to the signed text, so a client can take it from here to sign a
// vote.
json proposal_object(const zchain::Proposal& p) {
  json out = json::object();
  out["description"] = p.description;
  out["id"] = p.id;
  out["proposal_hash"] = zchain::proposal_hash(p);
  out["proposer"] = p.proposer;
  out["status"] = zchain::proposal_status_text(p.status);
  out["title"] = p.title;
  out["votes_against"] = p.votes_against;
  out["votes_for"] = p.votes_for;
  return out;
}

// Periods that are over are closed first, so the statuses listed are current. The page is returned
// as copies, usable after the lock is released.
std::vector<zchain::Proposal> proposals_page(node::AppState& state, std::uint64_t page) {
  end_voting_periods(state);
  return with_governance(state, [&](const zchain::GovernanceStore& gov) { return zchain::list_proposals_page(gov, page); });
}

// Makes text fit for a single printed line: control characters and bytes that aren't well-formed
// UTF-8 become spaces, the rest is copied. "a\nb" gives "a b", and the pair c2 85 gives one space.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += byte < 0x20 || byte == 0x7f ? ' ' : text[i];
      ++i;
      continue;
    }
    // Length of the sequence the lead byte announces. 0 marks bytes that can't start one: stray
    // continuation bytes (80 to bf), c0 and c1, and f5 upwards.
    const std::size_t length = byte >= 0xc2 && byte <= 0xdf ? 2 : byte >= 0xe0 && byte <= 0xef ? 3
                               : byte >= 0xf0 && byte <= 0xf4 ? 4 : 0;
    // The size test comes first and keeps the loop from reading past the end. Text ending in e2 82
    // announces three bytes but has two, so it is not whole.
    bool whole = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    // C1 controls (U+0080 to U+009F) steer terminals as C0 ones do; broken sequences could hide one.
    const bool c1 = whole && length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    // A whole C1 control is skipped as a unit, but a broken sequence advances one byte only, so
    // what follows is examined afresh: e2 41 gives a space and then "A".
    if (!whole || c1) {
      out += ' ';
      i += whole ? length : 1;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// Only the sink's pointer is fetched under the chain lock; the writing happens after it is
// released. Without a sink the line is dropped.
void print_node_line(node::AppState& state, const std::string& line) {
  ztypes::LogSink* log = with_chain(state, [](const zchain::Blockchain& chain) { return chain.books.env.log; });
  if (log) log->out(line);
}

// Takes the chain lock, the governance lock and then the chain again for each snapshot given up,
// so call it with neither lock held.
void end_voting_periods(node::AppState& state) {
  // The chain's clock, which dates the proposals too.
  const std::int64_t now = with_chain(state, [](const zchain::Blockchain& chain) { return chain.books.env.clock->now().seconds; });
  auto closed = with_governance(state, [&](zchain::GovernanceStore& gov) { return zchain::end_voting_periods(gov, now); });
  // A store that cannot take the change leaves the proposals as they are: the next request tries again.
  if (!closed) return;
  for (std::uint64_t snapshot : *closed) release_snapshot(state, snapshot);
}

// Returns the new proposal's id. Here the signature is only checked for reuse and stored; the
// caller must have verified it against the proposer already.
ztypes::Result<std::string> open_proposal(node::AppState& state, std::string title, std::string description,
                                          std::string proposer, std::string signature) {
  // Rooms and the signature first, then the proposer's coins, the snapshot
  // and the deposit, then the store: one lock at a time, the store's checks
  // made again as it takes the proposal.
  end_voting_periods(state);
  // The deposit depends on how many proposals are open at this moment. The amount found here is
  // the one held on the chain and recorded with the proposal.
  auto deposit = with_governance(state, [&](const zchain::GovernanceStore& gov) -> ztypes::Result<ztypes::Amount> {
    if (auto unused = zchain::check_proposal_signature_unused(gov, signature); !unused.ok())
      return ztypes::err(unused.error());
    if (auto room = zchain::check_room_for_proposal(gov, proposer); !room.ok()) return ztypes::err(room.error());
    return zchain::proposal_deposit(zchain::open_proposals(gov));
  });
  if (!deposit) return ztypes::err(deposit.error());
  std::int64_t created_at = 0;
  auto snapshot = node::change_chain(state, [&](zchain::Blockchain& chain) -> ztypes::Result<std::uint64_t> {
    // Both balance checks come before the snapshot, so a refusal leaves the chain as it was.
    if (auto rich = zchain::check_proposer_balance(chain, proposer); !rich.ok()) return ztypes::err(rich.error());
    if (auto covered = zchain::check_proposal_deposit(chain, proposer, *deposit); !covered.ok())
      return ztypes::err(covered.error());
    // Read in the same chain change as the snapshot, so the proposal's date and its snapshot
    // belong to the same moment.
    created_at = chain.books.env.clock->now().seconds;
    auto taken = zchain::take_vote_snapshot(chain);
    // The deposit is tied to the snapshot's number, so nothing is held when no snapshot could be
    // taken.
    if (taken) zchain::hold_proposal_deposit(chain, *taken, proposer, *deposit);
    return taken;
  });
  if (!snapshot) return ztypes::err(snapshot.error());
  auto created = with_governance(state, [&](zchain::GovernanceStore& gov) {
    return zchain::create_proposal(gov, std::move(title), std::move(description), std::move(proposer), *snapshot,
                                   created_at, *deposit, std::move(signature));
  });
  // The snapshot was taken before the store had its say; if the store refuses, no proposal refers
  // to it and it must be given up here.
  if (!created) release_snapshot(state, *snapshot);
  return created;
}

// Gives a copy, which may be out of date once the lock is released. cast_vote therefore passes the
// store the id, not this copy.
std::optional<zchain::Proposal> find_proposal(node::AppState& state, const std::string& id) {
  end_voting_periods(state);
  return with_governance(state, [&](const zchain::GovernanceStore& gov) -> std::optional<zchain::Proposal> {
    auto it = gov.proposals.find(id);
    if (it == gov.proposals.end()) return std::nullopt;
    return it->second;
  });
}

// Builds the signed text as prefix plus JSON array, such as gov_vote:["7","addr",true,3], with the
// proposal's hash as a last element. Proposals with `created_at` 0 are tried without the hash
// first, then with it.
bool vote_signature_confirms(const zchain::Proposal& proposal, std::string prefix, json fields,
                             std::string_view signature, std::string_view voter) {
  // A proposal stored before votes named its hash keeps the text that named its id alone.
  if (proposal.created_at == 0 && signature_confirms(prefix + compact(fields), signature, voter)) return true;
  fields.push_back(zchain::proposal_hash(proposal));
  return signature_confirms(prefix + compact(fields), signature, voter);
}

ztypes::Status cast_vote(node::AppState& state, const zchain::Proposal& proposal, const std::string& voter, bool support,
                         std::uint64_t weight) {
  // One key serves both the power lookup and the recorded vote, so the weight is checked for the
  // same account that votes.
  const std::string account = zchain::balance_key(normalize_to_native_address(voter));
  const std::uint64_t power = with_chain(state, [&](const zchain::Blockchain& chain) {
    return zchain::vote_power_at(chain, account, proposal.snapshot);
  });
  // A weight equal to the power passes: with a power of 5, 5 is accepted and 6 refused.
  if (weight > power) return ztypes::err("Vote power exceeds voting power");
  auto voted = with_governance(state, [&](zchain::GovernanceStore& gov) {
    return zchain::vote_proposal(gov, proposal.id, account, support, weight);
  });
  if (!voted) return ztypes::err(voted.error());
  // A vote can itself close the proposal; its snapshot is then released, after the governance lock
  // is let go.
  if (voted->closed) release_snapshot(state, voted->snapshot);
  return {};
}

void release_snapshot(node::AppState& state, std::uint64_t snapshot) {
  // 0 stands for no snapshot, so the chain isn't opened for a change.
  if (snapshot == 0) return;
  node::change_chain(state, [&](zchain::Blockchain& chain) { zchain::release_vote_snapshot(chain, snapshot); });
}

JsonRpcResponse rpc_gov_propose(const json& params, node::AppState& state, const RpcContext&) {
  std::string title = text_param(params, "title");
  std::string description = text_param(params, "description");
  std::string proposer = text_param(params, "proposer");
  if (title.empty() || proposer.empty()) return rpc_invalid_params("Invalid params: title, proposer required");
  // Limits count bytes, not characters, and are tested before the signature work.
  if (title.size() > zchain::kMaxProposalTitle) return rpc_invalid_params("Invalid params: title too long");
  if (description.size() > zchain::kMaxProposalDescription)
    return rpc_invalid_params("Invalid params: description too long");
  // The order of the three fields is part of what is signed. A description may be empty, but it
  // keeps its place as "".
  const std::string message = "gov_propose:" + compact(json::array({title, description, proposer}));
  if (!signature_confirms(message, text_param(params, "signature"), proposer)) return rpc_refusal("Invalid signature");
  auto created = open_proposal(state, std::move(title), std::move(description), std::move(proposer),
                               text_param(params, "signature"));
  if (!created) return rpc_refusal(created.error());
  json out = json::object();
  out["proposal_id"] = *created;
  out["status"] = "created";
  return rpc_result(std::move(out));
}

JsonRpcResponse rpc_gov_vote(const json& params, node::AppState& state, const RpcContext&) {
  const std::string proposal_id = text_param(params, "proposal_id");
  const std::string voter = text_param(params, "voter");
  const json* approve_member = param_member(params, "approve");
  // Anything but a boolean true, including the string "true" or a missing member, counts as a vote
  // against.
  const bool approve = approve_member && approve_member->is_boolean() && approve_member->get<bool>();
  const json* power_member = param_member(params, "power");
  // A missing or unreadable power becomes 1, and that 1 goes into the text the signature must
  // cover.
  const std::uint64_t power = power_member ? param_u64(*power_member).value_or(1) : 1;
  if (proposal_id.empty() || voter.empty()) return rpc_invalid_params("Invalid params: proposal_id, voter required");
  const auto proposal = find_proposal(state, proposal_id);
  if (!proposal) return rpc_refusal("Proposal not found");
  if (!vote_signature_confirms(*proposal, "gov_vote:", json::array({proposal_id, voter, approve, power}),
                               text_param(params, "signature"), voter))
    return rpc_refusal("Invalid signature");
  if (auto voted = cast_vote(state, *proposal, voter, approve, power); !voted.ok())
    return rpc_refusal(voted.error());
  json out = json::object();
  out["status"] = "voted";
  return rpc_result(std::move(out));
}

JsonRpcResponse rpc_gov_execute(const json& params, node::AppState& state, const RpcContext&) {
  const std::string proposal_id = text_param(params, "proposal_id");
  if (proposal_id.empty()) return rpc_invalid_params("Invalid params: proposal_id required");
  end_voting_periods(state);
  auto executed =
      with_governance(state, [&](zchain::GovernanceStore& gov) { return zchain::execute_proposal(gov, proposal_id); });
  if (!executed) return rpc_refusal(executed.error());
  release_snapshot(state, executed->snapshot);
  // The title is the proposer's own text, so it is flattened to keep it from breaking the log
  // line.
  print_node_line(state, "Executing proposal: " + one_line(executed->title));
  json out = json::object();
  out["status"] = "executed";
  return rpc_result(std::move(out));
}

JsonRpcResponse rpc_gov_list(const json& params, node::AppState& state, const RpcContext&) {
  // The page's number: an integer member "page" (1 when absent or not one).
  const json* page_member = param_member(params, "page");
  const std::uint64_t page = page_member ? param_u64(*page_member).value_or(1) : 1;
  // Starts as an array so that a page without proposals answers [] and not null.
  json out = json::array();
  for (const auto& p : proposals_page(state, page)) out.push_back(proposal_object(p));
  return rpc_result(std::move(out));
}

}  // namespace zapi
