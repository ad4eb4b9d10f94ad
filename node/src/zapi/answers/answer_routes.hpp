#pragma once
// Root routes answered from the chain state: node identity, root answer,
// statistics, validators, chain reads and listings. Declared beside their
// definitions so the route table depends on this module, not the other way
// round.
#include "zapi/api_request.hpp"

namespace zapi {

zhttp::Response root_info(const ApiRequest& request);          // GET /
zhttp::Response node_identity(const ApiRequest& request);      // GET /node_identity
zhttp::Response chain_stats(const ApiRequest& request);        // GET /chain/info, /get_chain_info
zhttp::Response validator_list(const ApiRequest& request);     // GET /validators, /get_validator_set
zhttp::Response rest_genesis_info(const ApiRequest& request);  // GET /get_genesis_info
zhttp::Response rest_latest_block(const ApiRequest& request);  // GET /get_latest_block
zhttp::Response rest_total_supply(const ApiRequest& request);  // GET /get_total_supply
zhttp::Response rest_staking_info(const ApiRequest& request);  // GET /get_staking_info
zhttp::Response rest_dynamic_rate(const ApiRequest& request);  // GET /get_dynamic_rate
zhttp::Response rest_vesting_info(const ApiRequest& request);  // GET /get_vesting_info
zhttp::Response rest_blocks(const ApiRequest& request);        // GET /blocks
zhttp::Response rest_transactions(const ApiRequest& request);  // GET /transactions

}  // namespace zapi
