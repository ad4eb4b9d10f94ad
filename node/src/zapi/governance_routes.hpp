#pragma once
// Handlers of the "/api" group: governance, delegation, promotion and faucet.
// Implemented by the REST governance module; governance_routes_stub.cpp
// answers 501 until it lands (delete that file when adding the real
// definitions). The geo check of both routes is zapi::geo_check.
#include "zapi/api_request.hpp"

namespace zapi::chain_api {

zhttp::Response rest_list_proposals(const ApiRequest& request);     // GET /governance/proposals
zhttp::Response rest_create_proposal(const ApiRequest& request);    // POST /governance/proposals
zhttp::Response rest_get_proposal(const ApiRequest& request);       // GET /governance/proposals/:id
zhttp::Response rest_vote(const ApiRequest& request);               // POST /governance/vote
zhttp::Response rest_voting_power(const ApiRequest& request);       // GET /governance/voting-power/:address
zhttp::Response rest_governance_stats(const ApiRequest& request);   // GET /governance/stats
zhttp::Response rest_delegate(const ApiRequest& request);           // POST /governance/delegate (any JSON)
zhttp::Response rest_revoke_delegation(const ApiRequest& request);  // POST /governance/revoke-delegation (any JSON)
zhttp::Response rest_delegation(const ApiRequest& request);         // GET /governance/delegation/:address
zhttp::Response api_faucet(const ApiRequest& request);              // POST /claim, /faucet
zhttp::Response promo_qr_image(const ApiRequest& request);          // GET /promo/qr
zhttp::Response promo_register(const ApiRequest& request);          // POST /promo/register
zhttp::Response promo_identity(const ApiRequest& request);          // POST /promo/identity
zhttp::Response promo_purchase(const ApiRequest& request);          // POST /promo/purchase
zhttp::Response promo_status(const ApiRequest& request);            // GET /promo/status/:address

}  // namespace zapi::chain_api
