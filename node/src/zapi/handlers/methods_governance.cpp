// Governance methods over the shared proposal store. Signatures are checked
// before any lock; a vote's weight is capped by the voter's balance, read
// under the chain lock, which is released before the governance lock is taken.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "zapi/address_normaliser.hpp"
#include "zapi/handlers/chain_views.hpp"
#include "zapi/handlers/gov_methods.hpp"
#include "zapi/handlers/params.hpp"
#include "ztypes/zsign.hpp"

namespace zapi {

namespace {

// An absent key, a value that is not a string and `params` sent as an array all come back as "",
// so one empty() test in a handler covers every one of these cases.
std::string text_param(const json& params, std::string_view key) {
  const json* member = param_member(params, key);
  return member ? param_string(*member).value_or("") : std::string();
}

// This is the text that clients sign, so its bytes must not change: no spaces, non-ASCII left
// unescaped, and invalid UTF-8 replaced instead of making dump throw.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Skips the first five characters unchecked and reads the digits after them, so "abcd-12" gives
// 12. An id that is too short, has no digit there or overflows leaves n at UINT64_MAX and sorts
// last.
std::uint64_t proposal_number(const std::string& id) {
  std::uint64_t n = UINT64_MAX;
  if (id.size() > 5) std::from_chars(id.data() + 5, id.data() + id.size(), n);
  return n;
}

// The plain `auto` return drops references, so a callback's result leaves the store as a value.
template <class F>
auto with_governance(AppState& state, F&& work) {
  return state.governance->with(std::forward<F>(work));
}

}  // namespace

// A failed verification and a signature that does not match both give false. The address is
// normalised first, but the message must be exactly what was signed.
bool signature_confirms(std::string_view message, std::string_view signature, std::string_view address) {
  if (signature.empty()) return false;
  auto verified = ztypes::verify_signature(message, signature, normalize_to_native_address(address));
  return verified.ok() && *verified;
}

// Counts whole coins only, since the division rounds down: a balance of 2.5 coins gives 2, and
// anything under one coin gives 0. Amount is wider than 64 bits, so larger results are clamped
// instead of wrapping. It takes the chain lock, so call it outside with_governance.
std::uint64_t voting_power_of(AppState& state, std::string_view address) {
  const ztypes::Amount balance =
      with_chain(state, [&](const zchain::Blockchain& chain) { return zchain::balance_of(chain, address); });
  const ztypes::Amount coins = balance / ztypes::kUnitsPerCoin;
  return coins > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(coins);
}

json proposal_object(const zchain::Proposal& p) {
  json out = json::object();
  out["description"] = p.description;
  out["id"] = p.id;
  out["proposer"] = p.proposer;
  out["status"] = zchain::proposal_status_text(p.status);
  out["title"] = p.title;
  out["votes_against"] = p.votes_against;
  out["votes_for"] = p.votes_for;
  return out;
}

std::vector<zchain::Proposal> proposals_by_number(AppState& state) {
  auto list = with_governance(state, [](const zchain::GovernanceStore& gov) { return zchain::list_proposals(gov); });
  // Sorts the returned list after the store call has ended. Comparing numbers puts 9 before 10,
  // which text order would not, and stability keeps the store's order among ids without a number.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return proposal_number(a.id) < proposal_number(b.id);
  });
  return list;
}

// Replaces control bytes, line breaks included, with spaces so the text cannot start a new log
// line. The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be
// negative and be blanked too.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

void print_node_line(AppState& state, const std::string& line) {
  // Only the pointer is fetched under the chain lock; the write happens after it is released. With
  // no log set, the line is dropped.
  ztypes::LogSink* log = with_chain(state, [](const zchain::Blockchain& chain) { return chain.env.log; });
  if (log) log->out(line);
}

// The limits count bytes, not characters, and an empty description is accepted.
JsonRpcResponse rpc_gov_propose(const json& params, AppState& state, const RpcContext&) {
  std::string title = text_param(params, "title");
  std::string description = text_param(params, "description");
  std::string proposer = text_param(params, "proposer");
  if (title.empty() || proposer.empty()) return rpc_invalid_params("Invalid params: title, proposer required");
  if (title.size() > zchain::kMaxProposalTitle) return rpc_invalid_params("Invalid params: title too long");
  if (description.size() > zchain::kMaxProposalDescription)
    return rpc_invalid_params("Invalid params: description too long");
  // Signed as a JSON array in this order, for example gov_propose:["T","D","addr"], so text cannot
  // shift between fields unnoticed. It must be built before the strings are moved into the store
  // below.
  const std::string message = "gov_propose:" + compact(json::array({title, description, proposer}));
  if (!signature_confirms(message, text_param(params, "signature"), proposer)) return rpc_refusal("Invalid signature");
  auto created = with_governance(state, [&](zchain::GovernanceStore& gov) {
    return zchain::create_proposal(gov, std::move(title), std::move(description), std::move(proposer));
  });
  if (!created) return rpc_refusal(created.error());
  json out = json::object();
  out["proposal_id"] = *created;
  out["status"] = "created";
  return rpc_result(std::move(out));
}

JsonRpcResponse rpc_gov_vote(const json& params, AppState& state, const RpcContext&) {
  const std::string proposal_id = text_param(params, "proposal_id");
  const std::string voter = text_param(params, "voter");
  const json* approve_member = param_member(params, "approve");
  // Anything but a JSON true, a missing member included, counts as a vote against.
  const bool approve = approve_member && approve_member->is_boolean() && approve_member->get<bool>();
  const json* power_member = param_member(params, "power");
  // A power that is missing or unreadable, such as -3 or "5", becomes 1.
  const std::uint64_t power = power_member ? param_u64(*power_member).value_or(1) : 1;
  if (proposal_id.empty() || voter.empty()) return rpc_invalid_params("Invalid params: proposal_id, voter required");
  // The defaults are part of the signed text: a client that leaves out both members must sign
  // gov_vote:["id","voter",false,1].
  const std::string message = "gov_vote:" + compact(json::array({proposal_id, voter, approve, power}));
  if (!signature_confirms(message, text_param(params, "signature"), voter)) return rpc_refusal("Invalid signature");
  // The signed message keeps the voter as sent, while the balance and the vote key use the native
  // form, so spellings that normalise alike share one key.
  const std::string native_voter = normalize_to_native_address(voter);
  // Equality passes: a balance of 7.9 coins allows a power of 7 and refuses 8.
  if (power > voting_power_of(state, native_voter)) return rpc_refusal("Vote power exceeds voting power");
  auto voted = with_governance(state, [&](zchain::GovernanceStore& gov) {
    return zchain::vote_proposal(gov, proposal_id, zchain::balance_key(native_voter), approve, power);
  });
  if (!voted.ok()) return rpc_refusal(voted.error());
  json out = json::object();
  out["status"] = "voted";
  return rpc_result(std::move(out));
}

JsonRpcResponse rpc_gov_execute(const json& params, AppState& state, const RpcContext&) {
  const std::string proposal_id = text_param(params, "proposal_id");
  if (proposal_id.empty()) return rpc_invalid_params("Invalid params: proposal_id required");
  auto executed =
      with_governance(state, [&](zchain::GovernanceStore& gov) { return zchain::execute_proposal(gov, proposal_id); });
  if (!executed) return rpc_refusal(executed.error());
  // Runs after with_governance has returned, because print_node_line takes the chain lock and the
  // two locks are not to be nested.
  print_node_line(state, "Executing proposal: " + one_line(*executed));
  json out = json::object();
  out["status"] = "executed";
  return rpc_result(std::move(out));
}

JsonRpcResponse rpc_gov_list(const json&, AppState& state, const RpcContext&) {
  // Starts as an array so that an empty store answers [] and not null.
  json out = json::array();
  for (const auto& p : proposals_by_number(state)) out.push_back(proposal_object(p));
  return rpc_result(std::move(out));
}

}  // namespace zapi
