#pragma once
// Blocks below the window, found by their hash and read with the chain lock
// let go: under the lock a lookup takes only what memory holds and snapshots
// of the store as it is then; the store is read from those on the answer
// runners (large_answers.hpp), so a read of old history never holds the
// chain or a request worker.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zapi/rpc/eth_log_filter.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/kv_store.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/block_ids.hpp"
#include "zcore/zvm/evm_store.hpp"

namespace zapi {

/// The keys under `prefix` as the chain's store holds them now, to be read
/// after the chain lock (taken under it): a snapshot, or the store itself
/// when it keeps none. Null without a store.
std::shared_ptr<zcore::KvReader> stored_view(const zchain::Blockchain& chain, std::string_view prefix);

/// A block named by its hash that the window does not hold, as taken under
/// the chain lock: what the store is read from once the lock is let go.
struct UnheldBlock {
  std::string id;  // "zTx" and the hash's 64 digits
  std::shared_ptr<zcore::KvReader> ids, blocks;
  bool ids_whole = true;  // Bookkeeping::block_ids_whole when taken
  std::shared_ptr<zcore::KvReader> lists, receipts;  // none when its receipts are not wanted
};

/// For a block id ("zTx" and 64 hex digits) that no held block has: the
/// lookup to make after the lock, with what its receipts are read from when
/// `with_receipts`. None when a held block has it or the chain has no store.
/// Chain lock held.
std::optional<UnheldBlock> take_unheld_block(const zchain::Blockchain& chain, std::string id,
                                             bool with_receipts = true);

/// For a log filter naming by its hash a block that the window does not
/// hold: that block's lookup. None otherwise (eth_log_query.hpp's log_range
/// then answers). Chain lock held.
std::optional<UnheldBlock> unheld_block_of(const zchain::Blockchain& chain, const LogFilter& filter);

/// The lookup made for the block alone, with no lock held: none when the
/// store holds no block with that hash; its damage as `damaged` answers it
/// (large_answers.hpp: stored_damage_logger).
ztypes::Result<std::optional<zchain::StoredBlock>> find_unheld_block(const UnheldBlock& lookup,
                                                                     const zchain::StoredDamage& damaged);

/// A stored block and its receipts, still to be read (from the snapshots).
struct UnheldBlockParts {
  zchain::StoredBlock found;
  std::vector<zvm::LaterReceipt> receipts;
};
/// The lookup made (taken with its receipts), with no lock held: the block
/// and its receipts; none when the store holds no block with that hash; the
/// store's damage as `damaged` answers it.
ztypes::Result<std::optional<UnheldBlockParts>> read_unheld_block(const UnheldBlock& lookup,
                                                                  const zchain::StoredDamage& damaged);

/// eth_getLogs' answer for a block named by its hash below the window: the
/// block's logs matching `filter`, whole; "unknown block" when the store
/// holds none with that hash. Made with no lock held.
JsonRpcResponse unheld_block_logs(const UnheldBlock& lookup, const LogFilter& filter,
                                  const zchain::StoredDamage& damaged);

}  // namespace zapi
