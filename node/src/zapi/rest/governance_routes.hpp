#pragma once
// Handlers of the "/api" group: governance and delegation.
#include "zapi/common/api_request.hpp"

namespace zapi::chain_api {

zapi::http::Response rest_list_proposals(const ApiRequest& request);     // GET /governance/proposals
zapi::http::Response rest_create_proposal(const ApiRequest& request);    // POST /governance/proposals
zapi::http::Response rest_get_proposal(const ApiRequest& request);       // GET /governance/proposals/:id
zapi::http::Response rest_vote(const ApiRequest& request);               // POST /governance/vote
zapi::http::Response rest_voting_power(const ApiRequest& request);       // GET /governance/voting-power/:address
zapi::http::Response rest_governance_stats(const ApiRequest& request);   // GET /governance/stats
zapi::http::Response rest_delegate(const ApiRequest& request);           // POST /governance/delegate (any JSON)
zapi::http::Response rest_revoke_delegation(const ApiRequest& request);  // POST /governance/revoke-delegation (any JSON)
zapi::http::Response rest_delegation(const ApiRequest& request);         // GET /governance/delegation/:address

}  // namespace zapi::chain_api
