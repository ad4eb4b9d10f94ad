#pragma once
// Answers that can be large (the logs of a block of tens of thousands, a
// receipt or a block object over them) are made on runners of their own, as
// calls run on theirs (call_runner.hpp): a few at once, clients taking turns,
// at the lowest CPU priority, so that clients reading large blocks never take
// a request worker or the processor from the node's other clients. What such
// an answer is made of is taken under the chain lock first, shared or
// copied; making it takes no lock.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "zapi/rpc/call_runner.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/evm_receipt.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx.hpp"

namespace zapi {

/// Most bytes an answer is made of (what it reads: logs, transactions) and
/// still made on the request's own thread: a few milliseconds of work. An
/// answer that reads the store is made on an answer runner whatever its size,
/// but for a lookup of a few records (at_once_reads.hpp).
inline constexpr std::size_t kBytesMadeAtOnce = 512 * 1024;

/// What logs cost an answer: their texts, and the members each log object
/// repeats (hashes, numbers).
std::size_t logs_answer_bytes(std::span<const zcore::StoredLog> logs);
/// What a transaction costs an answer: its call data and signature in hex,
/// and its other members.
std::size_t tx_answer_bytes(const ztx::ZTx& tx);

/// What the transactions of a block cost an answer.
std::size_t txs_answer_bytes(std::span<const ztx::ZTx> txs);

/// The store's view to read held transactions of `bytes` from, rather than
/// copy them under the chain lock: for more than kBytesMadeAtOnce, when the
/// store keeps snapshots and holds every held block (none was left unstored).
std::optional<zchain::StoredHistory> view_for_held(const zchain::Blockchain& chain, std::size_t bytes);
/// The held block with this index read from such a view, taken while the
/// store held every held block: one missing there is damage, answered as
/// `damaged` answers it, never "not found".
ztypes::Result<zblock::ZBlock> read_held_in(const zchain::StoredHistory& view, std::uint64_t index,
                                           const zchain::StoredDamage& damaged);

/// What a read of the store's view made after the chain lock does with the
/// damage it meets: logs it once on the chain, under a short hold of its
/// lock, and answers it as a read under the lock would.
zchain::StoredDamage stored_damage_logger(std::shared_ptr<const node::ChainRecord> chain);
/// The same for a read made with the chain lock held (a store that keeps no
/// snapshots is read at once): logged on the chain held.
zchain::StoredDamage held_damage_logger(const zchain::Blockchain& chain);

/// The answer `make` gives: made on an answer runner (RpcTables::answers,
/// with the call runners' bounds; a refusal past them is -32005) when
/// `large`, else at once. `make` owns what it reads and takes no lock.
JsonRpcResponse make_answer(node::AppState& state, const RpcContext& ctx, bool large,
                            std::function<JsonRpcResponse()> make);

}  // namespace zapi
