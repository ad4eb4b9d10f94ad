#pragma once
// Handlers of the "/api" group: wallets, payments, staking, explorer and fork
// guard (defined in zapi/rest). Routes with a JSON body read it themselves
// into their record (zapi/rest/bodies.hpp): 415, 413, 400 and 422 come first.
#include "zapi/common/api_request.hpp"

namespace zapi::chain_api {

zapi::http::Response rest_network_status(const ApiRequest& request);      // GET /wallet/network/status
zapi::http::Response rest_create_account(const ApiRequest& request);      // POST /wallet/create-account
zapi::http::Response rest_import_account(const ApiRequest& request);      // POST /wallet/import-account
zapi::http::Response rest_list_accounts(const ApiRequest& request);       // GET /wallet/accounts
zapi::http::Response rest_wallet_balance(const ApiRequest& request);      // GET /wallet/balance/:address
zapi::http::Response rest_address_history(const ApiRequest& request);     // GET /wallet/history/:address
zapi::http::Response rest_send_transaction(const ApiRequest& request);    // POST /wallet/send-transaction
zapi::http::Response rest_validators(const ApiRequest& request);          // GET /wallet/validators
zapi::http::Response rest_staking_info(const ApiRequest& request);        // GET /wallet/staking-info
zapi::http::Response rest_stake(const ApiRequest& request);               // POST /wallet/stake
zapi::http::Response rest_unstake(const ApiRequest& request);             // POST /wallet/unstake
zapi::http::Response rest_claim_rewards(const ApiRequest& request);       // POST /wallet/claim-rewards
zapi::http::Response rest_register_validator(const ApiRequest& request);  // POST /wallet/register-validator
zapi::http::Response rest_supported_chains(const ApiRequest& request);    // GET /wallet/supported-chains
zapi::http::Response rest_bridge_quote(const ApiRequest& request);        // POST /wallet/bridge-quote
zapi::http::Response rest_payments_send(const ApiRequest& request);       // POST /payments/send
zapi::http::Response rest_chain_info(const ApiRequest& request);          // GET /chain/info
zapi::http::Response rest_blocks(const ApiRequest& request);              // GET /blocks
zapi::http::Response rest_transactions(const ApiRequest& request);        // GET /transactions
zapi::http::Response rest_fork_events(const ApiRequest& request);         // GET /fork/events (and at the root)
zapi::http::Response rest_fork_count(const ApiRequest& request);          // GET /fork/count (and at the root)
zapi::http::Response genesis_lock_status(const ApiRequest& request);      // GET /fork/lock/verify (and at the root)
zapi::http::Response rest_quarantine(const ApiRequest& request);          // GET /quarantine (and at the root)
zapi::http::Response rest_health(const ApiRequest& request);              // GET /health

}  // namespace zapi::chain_api
