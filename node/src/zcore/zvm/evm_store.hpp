#pragma once
// The EVM state in the store, one record per entry under "state:evm:": an
// EVM transaction writes what it changed (its accounts, slots, code, receipt
// and the ledgers it moved) in the batch of its block, never the whole state.
//   a:<address>           nonce (8 bytes), code hash (32), has code (1); balances are the chain's
//   c:<address>           the account's code bytes
//   s:<address><slot>     the slot's value (32 bytes)
//   r:<tx id>             the receipt (JSON, with its logs)
//   b:<block, 20 digits>  the ids of the block's receipts in recording order (JSON)
//   wb: zb:<holder>       WZANVO / zWBTC balance; wa: za:<owner><spender> allowance
//   p:<token a><token b>  pool reserves (2 × 32 bytes)
//   lb:<a><b><holder>     pool share; ls:<a><b> total shares
//   meta                  format 1 (1 byte), the WZANVO and zWBTC supplies; its presence marks the records
// Addresses and slots are lower-case hex, numbers big-endian.
#include <string_view>

#include "zcore/kv_store.hpp"
#include "zcore/zvm/evm_state.hpp"
#include "ztypes/result.hpp"

namespace zvm {

inline constexpr std::string_view kEvmRecordPrefix = "state:evm:";
inline constexpr std::string_view kEvmMetaKey = "state:evm:meta";

/// Adds every entry changed since the changes were last stored (every entry
/// after `mark_all_evm_changed`) to the batch: its record, or its removal
/// when a rollback took the entry away.
void put_evm_changes(const EvmState& state, zcore::WriteBatch& batch);

/// The batch holding the changes was written: nothing is changed any more.
void evm_changes_stored(EvmState& state);

/// Counts every entry as changed (a store to fill or to convert).
void mark_all_evm_changed(EvmState& state);

/// Reads the records into the state (entries replaced, nothing removed), with
/// no entry counted as changed. False when the store holds no records; an
/// error when it cannot be read (the state may then be partly read).
ztypes::Result<bool> load_evm_records(EvmState& state, zcore::KvStore& store);

}  // namespace zvm
