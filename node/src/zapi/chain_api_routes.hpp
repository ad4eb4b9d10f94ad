#pragma once
// Handlers of the "/api" group: wallets, payments, staking, explorer and fork
// guard. Implemented by the REST module; chain_api_routes_stub.cpp answers
// 501 until it lands (delete that file when adding the real definitions).
// Routes with a JSON body have had their content type and size checked.
#include "zapi/api_request.hpp"

namespace zapi::chain_api {

zhttp::Response rest_network_status(const ApiRequest& request);      // GET /wallet/network/status
zhttp::Response rest_create_account(const ApiRequest& request);      // POST /wallet/create-account
zhttp::Response rest_import_account(const ApiRequest& request);      // POST /wallet/import-account
zhttp::Response rest_list_accounts(const ApiRequest& request);       // GET /wallet/accounts
zhttp::Response rest_wallet_balance(const ApiRequest& request);      // GET /wallet/balance/:address
zhttp::Response rest_address_history(const ApiRequest& request);     // GET /wallet/history/:address
zhttp::Response rest_send_transaction(const ApiRequest& request);    // POST /wallet/send-transaction
zhttp::Response rest_validators(const ApiRequest& request);          // GET /wallet/validators
zhttp::Response rest_staking_info(const ApiRequest& request);        // GET /wallet/staking-info
zhttp::Response rest_stake(const ApiRequest& request);               // POST /wallet/stake
zhttp::Response rest_unstake(const ApiRequest& request);             // POST /wallet/unstake
zhttp::Response rest_claim_rewards(const ApiRequest& request);       // POST /wallet/claim-rewards
zhttp::Response rest_register_validator(const ApiRequest& request);  // POST /wallet/register-validator
zhttp::Response rest_supported_chains(const ApiRequest& request);    // GET /wallet/supported-chains
zhttp::Response rest_bridge_quote(const ApiRequest& request);        // POST /wallet/bridge-quote
zhttp::Response rest_payments_send(const ApiRequest& request);       // POST /payments/send
zhttp::Response rest_chain_info(const ApiRequest& request);          // GET /chain/info
zhttp::Response rest_blocks(const ApiRequest& request);              // GET /blocks
zhttp::Response rest_transactions(const ApiRequest& request);        // GET /transactions
zhttp::Response rest_fork_events(const ApiRequest& request);         // GET /fork/events (and at the root)
zhttp::Response rest_fork_count(const ApiRequest& request);          // GET /fork/count (and at the root)
zhttp::Response genesis_lock_status(const ApiRequest& request);      // GET /fork/lock/verify (and at the root)
zhttp::Response rest_quarantine(const ApiRequest& request);          // GET /quarantine (and at the root)
zhttp::Response rest_health(const ApiRequest& request);              // GET /health

}  // namespace zapi::chain_api
