#pragma once
// Handlers of the "/api" group: governance, delegation, promotion and faucet.
// The geo check of both routes is zapi::geo_check.
#include <optional>
#include <string>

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
zapi::http::Response api_faucet(const ApiRequest& request);              // POST /claim, /faucet
zapi::http::Response promo_qr_image(const ApiRequest& request);          // GET /promo/qr
zapi::http::Response promo_register(const ApiRequest& request);          // POST /promo/register
zapi::http::Response promo_identity(const ApiRequest& request);          // POST /promo/identity
zapi::http::Response promo_purchase(const ApiRequest& request);          // POST /promo/purchase
zapi::http::Response promo_status(const ApiRequest& request);            // GET /promo/status/:address

/// The registration link: PUBLIC_URL (else "http://localhost:" + PORT, else
/// 8080), as the node read them at start-up, + "/api/promo/register?source=qr".
std::string promo_link(const NodeSettings& node);
/// The link as a QR Code symbol drawn in SVG: 4-pixel modules, a 16-pixel
/// margin, the green "zVn" badge in the centre. None when it cannot be encoded.
std::optional<std::string> promo_qr_svg(const std::string& link);

}  // namespace zapi::chain_api
