// Placeholder REST wallet and explorer handlers until that module lands.
// Delete this file when the real handlers are added.
#include "zapi/chain_api_routes.hpp"

namespace zapi::chain_api {

// The request is left unnamed and unread, so path, body and `state` have no effect on the answer.
// A handler whose parameters differ from its declaration in the header would be a new overload,
// and the declared one would fail to link.
zapi::http::Response rest_network_status(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_create_account(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_import_account(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_list_accounts(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_wallet_balance(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_address_history(const ApiRequest&) { return not_implemented(); }
// Returns before the body is parsed, so a malformed transfer gets the same answer as a well-formed
// one and nothing is submitted.
zapi::http::Response rest_send_transaction(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_validators(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_staking_info(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_stake(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_unstake(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_claim_rewards(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_register_validator(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_supported_chains(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_bridge_quote(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_payments_send(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_chain_info(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_blocks(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_transactions(const ApiRequest&) { return not_implemented(); }
// Registered under the group and at the root, so a change here shows on both paths.
zapi::http::Response rest_fork_events(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_fork_count(const ApiRequest&) { return not_implemented(); }
// The one name here without the `rest_` prefix; it has to stay as the header declares it.
zapi::http::Response genesis_lock_status(const ApiRequest&) { return not_implemented(); }
zapi::http::Response rest_quarantine(const ApiRequest&) { return not_implemented(); }
// Answers like the rest, so a probe that expects a 2xx status sees a failure while this
// placeholder is linked.
zapi::http::Response rest_health(const ApiRequest&) { return not_implemented(); }

}  // namespace zapi::chain_api
