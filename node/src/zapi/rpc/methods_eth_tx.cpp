// Ethereum methods of transactions: wallet submissions, receipts,
// transaction objects and log queries.
#include "node/write_path.hpp"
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
// (every leading "0x" removed), else nothing.
std::optional<std::string> hash_digits(const json& params) {
  if (!params.is_array() || params.empty() || !params[0].is_string()) return std::nullopt;
  const auto digits = eth_hash_digits(params[0].get_ref<const std::string&>());
  return digits ? std::optional<std::string>(*digits) : std::nullopt;
}

const zvm::EvmState* evm_of(const zchain::Blockchain& chain) {
  return chain.evm ? zvm::evm_state_of(*chain.evm) : nullptr;
}

// The transaction a stored receipt stands for (found by its block's index),
// when that block holds it; a block the store cannot give is the damage it is.
ztypes::Result<std::optional<ztx::ZTx>> receipt_transaction(const zchain::Blockchain& chain,
                                                            const zcore::TxReceipt& receipt) {
  auto block = zchain::read_block_at(chain, receipt.block_number);
  if (!block) return std::move(block).take_error();
  if (!block->has_value() || receipt.tx_index >= (*block)->transactions.size()) return std::optional<ztx::ZTx>{};
  return std::optional<ztx::ZTx>{std::move((*block)->transactions[receipt.tx_index])};
}

// The answer `make` builds for the transaction with this id (native id, or a
// wallet's Ethereum hash): from the blocks held, else at any depth through the
// store's index, whose damage is an error and never "not found".
template <class Make, class Made = std::invoke_result_t<Make, const zblock::ZBlock&, const std::string&, std::size_t>>
ztypes::Result<std::optional<Made>> with_transaction(node::AppState& state, const zchain::Blockchain& chain,
                                                     const std::string& id, Make&& make) {
  if (auto found = find_transaction(state, chain, id))
    if (auto position = zchain::held_position(chain, found->first))
      return std::optional<Made>{
          make(zchain::held_blocks(chain)[*position], zchain::held_block_hash(chain, *position), found->second)};
  auto stored = zchain::read_stored_transaction(chain, id);
  if (!stored) return std::move(stored).take_error();
  if (stored->has_value())
    return std::optional<Made>{make((*stored)->block, zblock::hash_block((*stored)->block), (*stored)->position)};
  return std::optional<Made>{};
}

JsonRpcResponse answer_found(ztypes::Result<std::optional<json>> answer) {
  if (!answer) return rpc_refusal(answer.error());
  return rpc_result(answer->has_value() ? std::move(**answer) : json(nullptr));
}

// What a receipt's answer is made of, taken under the chain lock and made
// into the answer once it is let go: the receipt stored under the id asked
// for, or under the Ethereum hash of the wallet transaction that id names,
// held or still to be read from the store, with the transaction it stands
// for; and the answer when none is stored: the receipt built for the
// transaction, or null.
struct ReceiptParts {
  zvm::LaterReceipt stored;
  zvm::LaterReceipt by_eth_hash;
  std::optional<ztx::ZTx> tx;  // the transaction the receipt stands for, when known
  /// Where `tx` was found; a receipt read from the store stands for it only there.
  std::optional<std::pair<std::uint64_t, std::size_t>> tx_place;
  ztypes::Result<std::optional<json>> otherwise = std::optional<json>{};

  /// A receipt still to be read from the store that may be large: one of a
  /// transaction found. The store holds none for an id that names nothing,
  /// so its quick look is left where it is asked.
  bool large() const {
    for (const auto* receipt : {&stored, &by_eth_hash}) {
      if (receipt->in_store() && tx) return true;
      if (receipt->held() && receipt->held()->logs.size() > kLogsMadeAtOnce) return true;
    }
    return false;
  }

  /// The answer: reads what is still in the store.
  JsonRpcResponse answer() const {
    for (const auto* later : {&stored, &by_eth_hash}) {
      auto receipt = later->read();
      if (!receipt) return rpc_refusal(receipt.error());
      if (!*receipt) continue;
      const zcore::TxReceipt& r = **receipt;
      const bool stands_for = tx && (!later->in_store() || tx_place == std::pair{r.block_number, std::size_t(r.tx_index)});
      return rpc_result(eth_stored_receipt(r, stands_for ? &*tx : nullptr));
    }
    return answer_found(otherwise);
  }
};

// The parts of the receipt of the transaction with this id. Nothing is read
// from the store but the transaction's block, when the blocks held lack it.
ztypes::Result<ReceiptParts> receipt_parts(node::AppState& state, const zchain::Blockchain& chain,
                                           const std::string& id) {
  const zvm::EvmState* evm = evm_of(chain);
  ReceiptParts parts;
  if (evm) {
    auto found = zvm::take_receipt(*evm, id);
    if (!found) return std::move(found).take_error();
    if (const zvm::ReceiptRef& receipt = found->held()) {
      auto tx = receipt_transaction(chain, *receipt);
      if (!tx) return std::move(tx).take_error();
      parts.stored = std::move(*found);
      parts.tx = std::move(*tx);
      return parts;
    }
    parts.stored = std::move(*found);  // none, or still in the store
  }
  std::string damage;
  auto made = with_transaction(state, chain, id, [&](const zblock::ZBlock& block, const std::string& block_hash,
                                                     std::size_t position) {
    const ztx::ZTx& tx = block.transactions[position];
    if (auto eth_hash = ztx::raw_eth_hash(tx); eth_hash && evm) {
      parts.tx = tx;
      parts.tx_place = std::pair{block.index, position};
      // A wallet's contract call found by its native id answers its stored receipt.
      const std::string eth_id = "zTx" + eth_hash->substr(2);
      if (eth_id != id) {
        auto found = zvm::take_receipt(*evm, eth_id);
        if (!found)
          damage = found.error();
        else
          parts.by_eth_hash = std::move(*found);
      }
    }
    return eth_built_receipt(block, block_hash, position);
  });
  if (!damage.empty()) return ztypes::err(std::move(damage));
  parts.otherwise = std::move(made);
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
  const bool large = parts->large();
  return make_answer(state, ctx, large,
                     [parts = std::make_shared<ReceiptParts>(std::move(*parts))] { return parts->answer(); });
}

JsonRpcResponse rpc_eth_get_transaction_by_hash(const json& params, node::AppState& state, const RpcContext&) {
  const auto digits = hash_digits(params);
  if (!digits) return invalid_hash("transaction hash");
  const std::string id = "zTx" + *digits;
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    auto answer = with_transaction(state, chain, id, [](const zblock::ZBlock& block, const std::string& block_hash,
                                                        std::size_t position) {
      return eth_tx_object(block, block_hash, position, false);
    });
    if (answer.ok() && !answer->has_value())
      if (const auto* queued = zchain::find_queued_tx(chain, *digits))
        answer = std::optional<json>{eth_queued_tx_object(queued->signed_tx.tx())};
    return answer_found(std::move(answer));
  });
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
