// The "/api" governance routes over the store the JSON-RPC governance methods
// use, and the delegation answers, which keep nothing.
#include <fmt/format.h>

#include "zapi/rest/address_normaliser.hpp"
#include "zapi/rest/body_fields.hpp"
#include "zapi/rest/governance_routes.hpp"
#include "zapi/rpc/gov_methods.hpp"
#include "zapi/rest/rest_common.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace zapi::chain_api {

namespace {

using nlohmann::json;

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

http::Response refused(const std::string& error) {
  json out = json::object();
  out["error"] = error;
  out["success"] = false;
  return json_response(200, out);
}

// The body may be any JSON value, so an array or a string gives null just as a missing key does.
// `find` is used because `operator[]` on a const object requires the key to exist.
json member_or_null(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

}  // namespace

http::Response rest_list_proposals(const ApiRequest& request) {
  auto page_read = rest::query_u64(request.query_pairs(), "page");
  if (auto* refusal = std::get_if<BodyRefusal>(&page_read)) return refusal_response(*refusal);
  const std::uint64_t page = std::get<std::optional<std::uint64_t>>(page_read).value_or(1);
  // Begun as an array so that a page without proposals is answered as [] and not null.
  json list = json::array();
  for (const auto& p : proposals_page(*request.state, page)) list.push_back(proposal_object(p));
  json out = json::object();
  out["proposals"] = std::move(list);
  return json_response(200, out);
}

http::Response rest_get_proposal(const ApiRequest& request) {
  const std::string id(request.param("id"));
  const auto found = find_proposal(*request.state, id);
  if (!found) return json_response(200, json{{"error", "Proposal not found"}});
  return json_response(200, proposal_object(*found));
}

http::Response rest_create_proposal(const ApiRequest& request) {
  auto read = read_body_fields(request.http, "CreateProposalReq",
                               {{"address"}, {"title"}, {"description"}, {"password", FieldKind::OptionalString},
                                {"category", FieldKind::OptionalString}, {"durationDays", FieldKind::OptionalU64}});
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  const auto& record = std::get<BodyRecord>(read);
  std::string address = record.fields[0].get<std::string>();
  std::string title = record.fields[1].get<std::string>();
  std::string description = record.fields[2].get<std::string>();
  // The limits are in bytes: a title of 50 "é" measures 100 in UTF-8.
  if (title.size() > zchain::kMaxProposalTitle) return refused("Invalid params: title too long");
  if (description.size() > zchain::kMaxProposalDescription) return refused("Invalid params: description too long");
  // The client must sign exactly this text, for example POST
  // /api/governance/proposals:["zPub…","T","D"], with the address as it was sent. It is built and
  // checked before the strings are moved into open_proposal, since their contents cannot be relied
  // on after that.
  const std::string message = "POST /api/governance/proposals:" + compact(json::array({address, title, description}));
  if (!signature_confirms(message, record.signature, address)) return refused("Invalid signature");
  auto created =
      open_proposal(*request.state, std::move(title), std::move(description), std::move(address), record.signature);
  if (!created) return refused(created.error());
  json out = json::object();
  out["proposal_id"] = *created;
  out["success"] = true;
  return json_response(200, out);
}

http::Response rest_vote(const ApiRequest& request) {
  auto read = read_body_fields(request.http, "VoteReq",
                               {{"address"}, {"proposalId"}, {"vote"}, {"password", FieldKind::OptionalString}});
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  const auto& record = std::get<BodyRecord>(read);
  const std::string address = record.fields[0].get<std::string>();
  const std::string proposal_id = record.fields[1].get<std::string>();
  const std::string vote = record.fields[2].get<std::string>();
  // The match is exact and case-sensitive: any text other than these three, "Yes" included, is
  // cast as not in favour.
  const bool in_favour = vote == "approve" || vote == "for" || vote == "yes";
  // Looked up before the signature test because that test takes the proposal too; an unknown id is
  // therefore answered without looking at the signature.
  const auto proposal = find_proposal(*request.state, proposal_id);
  if (!proposal) return refused("Proposal not found");
  if (!vote_signature_confirms(*proposal, "POST /api/governance/vote:", json::array({address, proposal_id, vote}),
                               record.signature, address))
    return refused("Invalid signature");
  // An address without an entry weighs 1. The weight is copied out as a number, so cast_vote can
  // use it after `with` has returned without pointing into the store.
  const std::uint64_t weight = request.state->governance->with([&](const zchain::GovernanceStore& gov) {
    auto it = gov.vote_weights.find(address);
    return it == gov.vote_weights.end() ? std::uint64_t{1} : it->second;
  });
  if (auto voted = cast_vote(*request.state, *proposal, address, in_favour, weight); !voted.ok())
    return refused(voted.error());
  return json_response(200, json{{"success", true}});
}

http::Response rest_voting_power(const ApiRequest& request) {
  const std::string address = normalize_to_native_address(request.param("address"));
  json out = json::object();
  out["address"] = address;
  out["voting_power"] = voting_power_of(*request.state, address);
  return json_response(200, out);
}

http::Response rest_governance_stats(const ApiRequest& request) {
  // Must come before the count: the totals below go by each proposal's stored status, and a status
  // this call changes would otherwise be counted under its old value.
  end_voting_periods(*request.state);
  json out = request.state->governance->with([](const zchain::GovernanceStore& gov) {
    std::uint64_t active = 0, passed = 0, executed = 0;
    for (const auto& [_, p] : gov.proposals) {
      // Each comparison adds 0 or 1. A proposal in any other status shows up only in
      // `total_proposals`, so the three counts can sum to less than the total.
      active += p.status == zchain::ProposalStatus::Active;
      passed += p.status == zchain::ProposalStatus::Passed;
      executed += p.status == zchain::ProposalStatus::Executed;
    }
    json stats = json::object();
    stats["active"] = active;
    stats["executed"] = executed;
    stats["passed"] = passed;
    stats["quorum"] = gov.quorum;
    stats["total_proposals"] = gov.proposals.size();
    return stats;
  });
  return json_response(200, out);
}

// Gives the same zero power and null delegate for whatever address is asked, and echoes the path
// text without normalising it.
http::Response rest_delegation(const ApiRequest& request) {
  json out = json::object();
  out["address"] = std::string(request.param("address"));
  out["delegated_power"] = 0;
  out["delegated_to"] = nullptr;
  return json_response(200, out);
}

http::Response rest_delegate(const ApiRequest& request) {
  auto read = read_any_json(request.http);
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  const json& body = std::get<json>(read);
  json out = json::object();
  // Echoed with whatever JSON type it had: {"from":5} gives 5 here and null for `to`, still with
  // `success` true.
  out["from"] = member_or_null(body, "from");
  out["message"] = "Vote delegation recorded";
  out["success"] = true;
  out["to"] = member_or_null(body, "to");
  return json_response(200, out);
}

http::Response rest_revoke_delegation(const ApiRequest& request) {
  auto read = read_any_json(request.http);
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  const json& body = std::get<json>(read);
  json out = json::object();
  // Null when the body names no address; the answer is otherwise the same.
  out["address"] = member_or_null(body, "address");
  out["message"] = "Delegation revoked";
  out["success"] = true;
  return json_response(200, out);
}

}  // namespace zapi::chain_api
