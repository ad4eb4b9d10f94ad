// Placeholder REST governance and promotion handlers until that module lands.
// Delete this file when the real handlers are added.
#include "zapi/governance_routes.hpp"

namespace zapi::chain_api {

// Gives every handler of the REST governance, faucet and promotion group the same body, which
// ignores the request and returns not_implemented(), so routes can be wired up before their
// handlers exist. The governance and delegation functions have the same names and parameters as
// those in governance_routes.cpp, and a program may hold only one definition of each, so link one
// of the two. Removing this one also removes api_faucet and the promo handlers.
zapi::http::Response rest_list_proposals(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_create_proposal(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_get_proposal(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_vote(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_voting_power(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_governance_stats(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_delegate(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_revoke_delegation(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_delegation(const ApiRequest&) { return not_implemented(); }
zapi::http::Response api_faucet(const ApiRequest&) { return not_implemented(); }
zapi::http::Response promo_qr_image(const ApiRequest&) { return not_implemented(); }
zapi::http::Response promo_register(const ApiRequest&) { return not_implemented(); }
zapi::http::Response promo_identity(const ApiRequest&) { return not_implemented(); }
zapi::http::Response promo_purchase(const ApiRequest&) { return not_implemented(); }
zapi::http::Response promo_status(const ApiRequest&) { return not_implemented(); }

}  // namespace zapi::chain_api
