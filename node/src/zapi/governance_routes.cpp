// The "/api" governance routes over the store the JSON-RPC governance methods
// use, and the delegation answers, which keep nothing.
#include <fmt/format.h>

#include "zapi/address_normaliser.hpp"
#include "zapi/body_fields.hpp"
#include "zapi/governance_routes.hpp"
#include "zapi/handlers/gov_methods.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace zapi::chain_api {

namespace {

using nlohmann::json;

// Answers the governance requests as JSON. The writing handlers read named body fields, rebuild
// the text the client signed, check the signature against the address and only then change the
// store through governance->with. The reading handlers copy or count what they need inside with
// and build the HTTP answer afterwards. The delegation handlers touch no store and echo the
// request or give fixed values. Signed texts are written with compact, without spaces and with
// invalid UTF-8 replaced rather than thrown on, so its format is part of what clients sign.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A refusal is still HTTP 200; clients tell it from a success by the "success" member and the
// "error" text.
http::Response refused(const std::string& error) {
  json out = json::object();
  out["error"] = error;
  out["success"] = false;
  return json_response(200, out);
}

// The signature travels beside the record's members, in the object form only.
std::string body_signature(const json& body) {
  // A body that is not an object, or a signature that is absent or not a string, yields an empty
  // string, which signature_confirms then has to judge.
  if (!body.is_object()) return {};
  auto it = body.find("signature");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Gives the member unchanged, whatever its JSON type, and null when the body is not an object or
// lacks the key; a body of [] therefore gives null instead of throwing.
json member_or_null(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

}  // namespace

http::Response rest_list_proposals(const ApiRequest& request) {
  json list = json::array();
  for (const auto& p : proposals_by_number(*request.state)) list.push_back(proposal_object(p));
  json out = json::object();
  out["proposals"] = std::move(list);
  return json_response(200, out);
}

http::Response rest_get_proposal(const ApiRequest& request) {
  const std::string id(request.param("id"));
  // The proposal is copied out, so the answer below does not refer into the store after with has
  // returned.
  auto found = request.state->governance->with([&](const zchain::GovernanceStore& gov) -> std::optional<zchain::Proposal> {
    auto it = gov.proposals.find(id);
    if (it == gov.proposals.end()) return std::nullopt;
    return it->second;
  });
  // An unknown id also answers 200, here with an "error" member and no "success" member.
  if (!found) return json_response(200, json{{"error", "Proposal not found"}});
  return json_response(200, proposal_object(*found));
}

http::Response rest_create_proposal(const ApiRequest& request) {
  auto read = read_body_fields(request.http, "CreateProposalReq",
                               {{"address"}, {"title"}, {"description"}, {"password", FieldKind::OptionalString},
                                {"category", FieldKind::OptionalString}, {"durationDays", FieldKind::OptionalU64}});
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  const auto& record = std::get<BodyRecord>(read);
  // The indexes follow the order of the field list given to read_body_fields: 0 is address, 1
  // title, 2 description. Reordering that list means renumbering these.
  std::string address = record.fields[0].get<std::string>();
  std::string title = record.fields[1].get<std::string>();
  std::string description = record.fields[2].get<std::string>();
  // size() counts bytes, not characters, so an accented letter in UTF-8 uses two or more of the
  // limit.
  if (title.size() > zchain::kMaxProposalTitle) return refused("Invalid params: title too long");
  if (description.size() > zchain::kMaxProposalDescription) return refused("Invalid params: description too long");
  // For address A, title T and description D the signed text is POST
  // /api/governance/proposals:["A","T","D"]. Changing the path, the order or the spacing would
  // make signatures from existing clients fail.
  const std::string message = "POST /api/governance/proposals:" + compact(json::array({address, title, description}));
  if (!signature_confirms(message, body_signature(record.body), address)) return refused("Invalid signature");
  // The strings may be moved from here on, because the signed text and the signature check that
  // used them are done.
  auto created = request.state->governance->with([&](zchain::GovernanceStore& gov) {
    return zchain::create_proposal(gov, std::move(title), std::move(description), std::move(address));
  });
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
  // Matched exactly and with case: "yes" is in favour, while "Yes" or any other text is passed on
  // as not in favour.
  const bool in_favour = vote == "approve" || vote == "for" || vote == "yes";
  // The signature covers the address and the vote text as the client sent them, before any
  // normalising or reading of the vote.
  const std::string message = "POST /api/governance/vote:" + compact(json::array({address, proposal_id, vote}));
  if (!signature_confirms(message, body_signature(record.body), address)) return refused("Invalid signature");
  // The vote is recorded under the balance key of the normalised address, the same key the voting
  // power is looked up by.
  const std::string voter = zchain::balance_key(normalize_to_native_address(address));
  const std::uint64_t power = voting_power_of(*request.state, voter);
  auto voted = request.state->governance->with([&](zchain::GovernanceStore& gov) -> ztypes::Status {
    auto weight_it = gov.vote_weights.find(address);
    const std::uint64_t weight = weight_it == gov.vote_weights.end() ? 1 : weight_it->second;
    // A voter without an entry weighs 1, so a voting power of 0 is refused here. A weight of 5
    // against a power of 3 is refused too, not cut down to 3.
    if (weight > power) return ztypes::err("Vote power exceeds voting power");
    return zchain::vote_proposal(gov, proposal_id, voter, in_favour, weight);
  });
  if (!voted.ok()) return refused(voted.error());
  return json_response(200, json{{"success", true}});
}

http::Response rest_voting_power(const ApiRequest& request) {
  const std::string address = normalize_to_native_address(request.param("address"));
  json out = json::object();
  // The answer shows the normalised address, which may be spelled differently from the one in the
  // path.
  out["address"] = address;
  out["voting_power"] = voting_power_of(*request.state, address);
  return json_response(200, out);
}

http::Response rest_governance_stats(const ApiRequest& request) {
  json out = request.state->governance->with([](const zchain::GovernanceStore& gov) {
    std::uint64_t active = 0, passed = 0, executed = 0;
    for (const auto& [_, p] : gov.proposals) {
      // Each comparison adds 0 or 1. total_proposals below counts proposals of whatever status, so
      // it need not equal the sum of these three.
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

http::Response rest_delegation(const ApiRequest& request) {
  json out = json::object();
  out["address"] = std::string(request.param("address"));
  // Fixed values: no delegation is looked up, and the address is returned as it was given.
  out["delegated_power"] = 0;
  out["delegated_to"] = nullptr;
  return json_response(200, out);
}

http::Response rest_delegate(const ApiRequest& request) {
  auto read = read_any_json(request.http);
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  const json& body = std::get<json>(read);
  json out = json::object();
  // "from" and "to" are echoed without checks and nothing is stored, so this handler leaves voting
  // power untouched.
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
  // As with delegating, the address is only echoed; a missing one comes back as null and the
  // answer still reports success.
  out["address"] = member_or_null(body, "address");
  out["message"] = "Delegation revoked";
  out["success"] = true;
  return json_response(200, out);
}

}  // namespace zapi::chain_api
