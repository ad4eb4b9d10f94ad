#pragma once
// The answers kept between requests (newest block view, chain summary).

namespace zapi {

/// Forgets every kept answer; for tests that build several chains in one process.
void clear_rpc_caches();

void clear_latest_block_cache();
void clear_chain_info_cache();
void clear_contract_registries();

}  // namespace zapi
