// Ethereum methods of transactions: wallet submissions, receipts,
// transaction objects and log queries.
#include "node/chain_lock.hpp"
#include "node/write_path.hpp"
#include "zapi/rpc/at_once_reads.hpp"
#include "zapi/rpc/chain_index.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/eth_block_param.hpp"
#include "zapi/rpc/eth_log_filter.hpp"
#include "zapi/rpc/eth_log_query.hpp"
#include "zapi/rpc/eth_params.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/methods_eth.hpp"
#include "zapi/rpc/normalize.hpp"
#include "zapi/rpc/large_answers.hpp"
#include "zapi/rpc/submit_form.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/raw_transfer.hpp"
#include "zcore/zchain/tx_pool.hpp"
#include "zcore/ztx/raw_tx.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "zcore/zvm/evm_store.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace zapi {

namespace {

constexpr std::string_view kBadTxFormat = "Invalid transaction format: expected RLP hex string or JSON object";

// The hash input's 64 digits: the first element when it is such a hash
// (every leading "0x" removed, in lower case), else nothing.
std::optional<std::string> hash_digits(const json& params) {
  if (!params.is_array() || params.empty() || !params[0].is_string()) return std::nullopt;
  return eth_hash_digits(params[0].get_ref<const std::string&>());
}

const zvm::EvmState* evm_of(const zchain::Blockchain& chain) {
  return chain.evm ? zvm::evm_state_of(*chain.evm) : nullptr;
}

// A transaction found: its block (or, from the blocks held, only what the
// answer needs of it), the block's id, and its position there.
struct FoundTx {
  std::shared_ptr<const zblock::ZBlock> block;
  std::string block_hash;
  std::size_t position = 0;
  std::size_t at = 0;  // its place in `block->transactions`
  const ztx::ZTx& tx() const { return block->transactions[at]; }
};
using FoundResult = ztypes::Result<std::optional<FoundTx>>;

// `hash`: the block's id when known, else computed.
FoundResult found_in(ztypes::Result<std::optional<zchain::FoundTransaction>> read, std::string hash = {}) {
  if (!read) return std::move(read).take_error();
  if (!read->has_value()) return std::optional<FoundTx>{};
  auto block = std::make_shared<const zblock::ZBlock>(std::move((*read)->block));
  if (hash.empty()) hash = zblock::hash_block(*block);
  const std::size_t position = (*read)->position;
  return std::optional<FoundTx>{FoundTx{std::move(block), std::move(hash), position, position}};
}

// A held block's transaction, copied with its whole block (a receipt built
// for it sums the gas of those before it) or with its block's number alone.
FoundTx held_found(const zchain::Blockchain& chain, std::size_t held_position, std::size_t position, bool whole_block) {
  const zblock::ZBlock& held = zchain::held_blocks(chain)[held_position];
  if (whole_block)
    return {std::make_shared<const zblock::ZBlock>(held), zchain::held_block_hash(chain, held_position), position, position};
  auto shown = std::make_shared<zblock::ZBlock>();
  shown->index = held.index;
  shown->transactions.push_back(held.transactions[position]);
  return {std::move(shown), zchain::held_block_hash(chain, held_position), position, 0};
}

// A transaction taken under the chain lock and read after it: the block
// holding it copied from those held, else (by its id, or by its block's
// index) still to be read from the store's view of then, as a held block of
// many bytes is too.
struct TxSource {
  std::optional<FoundTx> held;
  std::string id;                            // read by id, or
  std::optional<std::uint64_t> block_index;  // the block with this index, at `position`
  std::size_t position = 0;
  std::string block_hash;  // known when it was held
  std::optional<zchain::StoredHistory> history;
  // What a store without snapshots gave at once.
  FoundResult now = std::optional<FoundTx>{};
  // A held transaction of many bytes, left in the store's view: its answer is large.
  bool held_in_view = false;

  /// The store's views read through `reads` from now on.
  void read_through(AtOnceReads& reads) {
    if (!history) return;
    history->blocks = reads.through(std::move(history->blocks));
    history->tx_index = reads.through(std::move(history->tx_index));
  }

  FoundResult read(const zchain::StoredDamage& damaged) const {
    if (held) return std::optional<FoundTx>{*held};
    if (!history) return now;
    if (!block_index) return found_in(zchain::read_transaction_in(*history, id, damaged));
    if (held_in_view) {
      auto block = read_held_in(*history, *block_index, damaged);
      if (!block) return std::move(block).take_error();
      return found_in(std::optional<zchain::FoundTransaction>{zchain::FoundTransaction{std::move(*block), position}},
                      block_hash);
    }
    auto block = zchain::read_block_in(*history, *block_index, damaged);
    if (!block) return std::move(block).take_error();
    if (!block->has_value() || position >= (*block)->transactions.size()) return std::optional<FoundTx>{};
    return found_in(std::optional<zchain::FoundTransaction>{zchain::FoundTransaction{std::move(**block), position}},
                    block_hash);
  }
};

// The transaction at `position` of the held block at `held_position`: copied
// (with its whole block, for a receipt built for it sums the gas of those
// before it), or read later from the store when that is many bytes.
void take_held(TxSource& source, const zchain::Blockchain& chain, std::size_t held_position, std::size_t position,
               bool whole_block) {
  const zblock::ZBlock& held = zchain::held_blocks(chain)[held_position];
  const std::size_t bytes = whole_block ? txs_answer_bytes(held.transactions) : tx_answer_bytes(held.transactions[position]);
  if (auto view = view_for_held(chain, bytes)) {
    source.block_index = held.index;
    source.position = position;
    source.block_hash = zchain::held_block_hash(chain, held_position);
    source.history = std::move(view);
    source.held_in_view = true;
    return;
  }
  source.held = held_found(chain, held_position, position, whole_block);
}

// The transaction with this id (native id, or a wallet's Ethereum hash): from
// the blocks held, else at any depth through the store's index, whose damage
// is an error and never "not found".
TxSource take_transaction(node::AppState& state, const zchain::Blockchain& chain, const std::string& id,
                          bool whole_block) {
  TxSource source;
  source.id = id;
  if (auto found = find_transaction(state, chain, id))
    if (auto position = zchain::held_position(chain, found->first)) {
      take_held(source, chain, *position, found->second, whole_block);
      return source;
    }
  if (chain.books.unstored_ids.count(id)) {
    source.now = ztypes::err(std::string(zchain::kUnstoredOutcome));
    return source;
  }
  source.history = zchain::take_stored_history(chain);
  if (!source.history) source.now = found_in(zchain::read_stored_transaction(chain, id));
  return source;
}

// The transaction at this place (a receipt's block and index).
TxSource take_transaction_at(const zchain::Blockchain& chain, std::uint64_t block_index, std::size_t position) {
  TxSource source;
  if (auto held = zchain::held_position(chain, block_index)) {
    if (position < zchain::held_blocks(chain)[*held].transactions.size()) take_held(source, chain, *held, position, false);
    return source;
  }
  source.block_index = block_index;
  source.position = position;
  source.history = zchain::take_stored_history(chain);
  if (!source.history) {
    auto block = zchain::read_block_at(chain, block_index);
    if (!block)
      source.now = std::move(block).take_error();
    else if (block->has_value() && position < (*block)->transactions.size())
      source.now = found_in(std::optional<zchain::FoundTransaction>{zchain::FoundTransaction{std::move(**block), position}});
  }
  return source;
}

// What a receipt's answer is made of, read: the receipt stored (null: none,
// the answer is built for the transaction found) and the transaction found.
struct ReceiptRead {
  zvm::ReceiptRef receipt;
  std::optional<FoundTx> found;
  bool at_place = false;  // `found` was read at the receipt's own place

  std::size_t bytes() const {
    return (receipt ? logs_answer_bytes(receipt->logs) : 0) + (found ? tx_answer_bytes(found->tx()) : 0);
  }

  JsonRpcResponse answer() const {
    if (receipt) {
      // A stored receipt stands for the transaction found only where that transaction is.
      const bool stands_for = found && (at_place || (found->block->index == receipt->block_number &&
                                                     found->position == receipt->tx_index));
      return rpc_result(eth_stored_receipt(*receipt, stands_for ? &found->tx() : nullptr));
    }
    if (!found) return rpc_result(nullptr);
    return rpc_result(eth_built_receipt(*found->block, found->block_hash, found->position));
  }
};

// What a receipt's answer is made of, taken under the chain lock and read
// once it is let go: the receipt stored under the id asked for, held or
// still to be read from the store, and the transaction it stands for (at the
// held receipt's place), else the transaction with that id, whose wallet
// form's receipt under its Ethereum hash is taken once its hash is known,
// and whose built receipt is the answer when none is stored. The store is
// read through `reads`.
struct ReceiptParts {
  zvm::LaterReceipt stored;
  TxSource tx;
  bool evm = false;
  std::shared_ptr<const node::ChainRecord> chain;
  std::shared_ptr<AtOnceReads> reads;

  ztypes::Result<ReceiptRead> read() const {
    const auto damaged = stored_damage_logger(chain);
    auto receipt = stored.read(damaged);
    if (!receipt) return std::move(receipt).take_error();
    auto found = tx.read(damaged);
    if (!found) return std::move(found).take_error();
    if (*receipt) return ReceiptRead{std::move(*receipt), std::move(*found), !stored.in_store()};
    if (!found->has_value()) return ReceiptRead{};
    // A wallet's contract call found by its native id answers its stored receipt.
    if (auto eth_hash = ztx::raw_eth_hash((*found)->tx()); eth_hash && evm)
      if (const std::string eth_id = "zTx" + eth_hash->substr(2); eth_id != tx.id) {
        auto later = node::with_chain(chain, [&](const zchain::Blockchain& c) -> ztypes::Result<zvm::LaterReceipt> {
          const zvm::EvmState* state = evm_of(c);
          if (!state) return zvm::LaterReceipt();
          return zvm::take_receipt(*state, eth_id, held_damage_logger(c));
        });
        if (!later) return std::move(later).take_error();
        auto by_eth_hash = read_through(*later).read(damaged);
        if (!by_eth_hash) return std::move(by_eth_hash).take_error();
        if (*by_eth_hash) return ReceiptRead{std::move(*by_eth_hash), std::move(*found), false};
      }
    return ReceiptRead{nullptr, std::move(*found), false};
  }

  zvm::LaterReceipt read_through(const zvm::LaterReceipt& later) const {
    return later.through([this](std::shared_ptr<zcore::KvReader> view) { return reads->through(std::move(view)); });
  }
};

// The parts of the receipt of the transaction with this id. Nothing is read
// from the store: what only the store holds is taken as its view of now.
ztypes::Result<ReceiptParts> receipt_parts(node::AppState& state, const zchain::Blockchain& chain,
                                           const std::string& id) {
  const zvm::EvmState* evm = evm_of(chain);
  ReceiptParts parts;
  parts.chain = state.chain;
  parts.evm = evm != nullptr;
  parts.reads = std::make_shared<AtOnceReads>(kBytesMadeAtOnce);
  if (evm) {
    auto found = zvm::take_receipt(*evm, id, held_damage_logger(chain));
    if (!found) return std::move(found).take_error();
    parts.stored = parts.read_through(*found);
    if (const zvm::ReceiptRef& receipt = parts.stored.held()) {
      parts.tx = take_transaction_at(chain, receipt->block_number, receipt->tx_index);
      parts.tx.read_through(*parts.reads);
      return parts;
    }
  }
  parts.tx = take_transaction(state, chain, id, true);
  parts.tx.read_through(*parts.reads);
  return parts;
}

// Sealed at once, or queued until its nonce's turn: the client is answered the
// hash either way, as Ethereum nodes answer a transaction their pool took.
JsonRpcResponse submit_signed(node::AppState& state, const ztx::SignedRawTx& signed_tx) {
  auto applied = seal_and_announce(state, node::SealedWith::Transfer, [&](zchain::Blockchain& chain) {
    return zchain::submit_or_queue_raw_eth_tx(chain, signed_tx);
  });
  if (!applied.ok()) return rpc_refusal(applied.error());
  return rpc_result("0x" + ztypes::hex_encode(signed_tx.eth_hash()));
}

JsonRpcResponse submit_object(node::AppState& state, const json& value) {
  auto request = ztx::tx_from_json_value(with_big_object_amounts_as_text(value));
  if (!request) return rpc_invalid_params(std::string(kBadTxFormat));
  auto verified = zchain::verify_transfer(transfer_from_request(std::move(*request)));
  if (!verified) return rpc_refusal("Signature verification failed");
  const std::string id = verified->id();
  node::read_guard_ahead(state, *verified);
  auto applied = seal_and_announce(state, node::SealedWith::Transfer, [&](zchain::Blockchain& chain) {
    return zchain::submit_transfer(chain, std::move(*verified));
  });
  if (!applied.ok()) return rpc_refusal(applied.error());
  return rpc_result(normalize_to_evm_tx_hash(id));
}

}  // namespace

JsonRpcResponse rpc_eth_send_raw_transaction(const json& params, node::AppState& state, const RpcContext&) {
  const json null_value;
  const json& value = params.is_array() ? (params.empty() ? null_value : params[0]) : params;
  if (!value.is_string()) return submit_object(state, value);
  auto raw = ztx::decode_raw_hex(value.get_ref<const std::string&>());
  if (!raw) return rpc_invalid_params(raw.error());
  const std::uint64_t chain_id =
      with_chain(state, [](const zchain::Blockchain& chain) { return chain.books.env.chain_id; });
  auto signed_tx = ztx::read_raw_eth_tx(*raw, chain_id);
  if (!signed_tx) {
    if (signed_tx.code() == ztypes::ErrorCode::MalformedInput) return rpc_invalid_params(signed_tx.error());
    return rpc_refusal(signed_tx.error());
  }
  return submit_signed(state, *signed_tx);
}

JsonRpcResponse rpc_eth_get_transaction_receipt(const json& params, node::AppState& state, const RpcContext& ctx) {
  const auto digits = hash_digits(params);
  if (!digits) return invalid_hash("transaction hash");
  const std::string id = "zTx" + *digits;
  auto parts = with_chain(state, [&](const zchain::Blockchain& chain) { return receipt_parts(state, chain, id); });
  if (!parts) return rpc_refusal(parts.error());
  auto shared = std::make_shared<const ReceiptParts>(std::move(*parts));
  return answer_lookup(state, ctx, shared->reads, [shared]() -> LookedUp {
    auto read = shared->read();
    if (!read) return {0, [error = read.error()] { return rpc_refusal(error); }};
    auto made = std::make_shared<const ReceiptRead>(std::move(*read));
    return {made->bytes(), [made] { return made->answer(); }};
  }, shared->tx.held_in_view);
}

JsonRpcResponse rpc_eth_get_transaction_by_hash(const json& params, node::AppState& state, const RpcContext& ctx) {
  const auto digits = hash_digits(params);
  if (!digits) return invalid_hash("transaction hash");
  const std::string id = "zTx" + *digits;
  struct Taken {
    TxSource tx;
    std::optional<ztx::ZTx> queued;  // a wallet's transaction waiting for its turn
  };
  auto reads = std::make_shared<AtOnceReads>(kBytesMadeAtOnce);
  auto taken = std::make_shared<Taken>(with_chain(state, [&](const zchain::Blockchain& chain) {
    Taken out{take_transaction(state, chain, id, false), std::nullopt};
    out.tx.read_through(*reads);
    if (const auto* queued = zchain::find_queued_tx(chain, *digits)) out.queued = queued->signed_tx.tx();
    return out;
  }));
  return answer_lookup(state, ctx, reads, [taken, damaged = stored_damage_logger(state.chain)]() -> LookedUp {
    auto found = taken->tx.read(damaged);
    if (!found) return {0, [error = found.error()] { return rpc_refusal(error); }};
    if (found->has_value()) {
      auto at = std::make_shared<const FoundTx>(std::move(**found));
      return {tx_answer_bytes(at->tx()), [at] {
                return rpc_result(eth_tx_object_at(at->tx(), at->block->index, at->block_hash, at->position, false));
              }};
    }
    if (taken->queued)
      return {tx_answer_bytes(*taken->queued), [taken] { return rpc_result(eth_queued_tx_object(*taken->queued)); }};
    return {0, [] { return rpc_result(nullptr); }};
  }, taken->tx.held_in_view);
}

JsonRpcResponse rpc_eth_get_logs(const json& params, node::AppState& state, const RpcContext& ctx) {
  const json empty = json::object();
  const json& filter_value = params.is_array() ? (params.empty() ? empty : params[0]) : params;
  auto read = read_log_filter(filter_value);
  if (auto* refusal = std::get_if<JsonRpcResponse>(&read)) return std::move(*refusal);
  const LogFilter& filter = std::get<LogFilter>(read);
  return query_logs(state, ctx, filter);
}

}  // namespace zapi
