#pragma once
// Root routes answered from the chain state: node identity, root answer,
// statistics, validators, chain reads and listings. Declared beside their
// definitions so the route table depends on this module, not the other way
// round.
#include "zapi/common/api_request.hpp"

namespace zapi {

zapi::http::Response root_info(const ApiRequest& request);          // GET /
zapi::http::Response node_identity(const ApiRequest& request);      // GET /node_identity
zapi::http::Response chain_stats(const ApiRequest& request);        // GET /chain/info, /get_chain_info
zapi::http::Response validator_list(const ApiRequest& request);     // GET /validators, /get_validator_set
zapi::http::Response rest_genesis_info(const ApiRequest& request);  // GET /get_genesis_info
zapi::http::Response rest_latest_block(const ApiRequest& request);  // GET /get_latest_block
zapi::http::Response rest_total_supply(const ApiRequest& request);  // GET /get_total_supply
zapi::http::Response rest_staking_info(const ApiRequest& request);  // GET /get_staking_info
zapi::http::Response rest_dynamic_rate(const ApiRequest& request);  // GET /get_dynamic_rate
zapi::http::Response rest_vesting_info(const ApiRequest& request);  // GET /get_vesting_info
zapi::http::Response rest_blocks(const ApiRequest& request);        // GET /blocks
zapi::http::Response rest_transactions(const ApiRequest& request);  // GET /transactions

}  // namespace zapi
