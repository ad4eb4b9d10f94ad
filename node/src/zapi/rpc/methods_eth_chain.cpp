// Ethereum methods that read the chain: identity, height, blocks, and account
// state (balances, code, storage, transaction counts) now or after a held block.
#include <utility>

#include "node/chain_lock.hpp"
#include "zapi/rest/address_normaliser.hpp"
#include "zapi/rpc/chain_index.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/eth_block_param.hpp"
#include "zapi/rpc/eth_params.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/methods_eth.hpp"
#include "zapi/rpc/normalize.hpp"
#include "zapi/rpc/large_answers.hpp"
#include "zapi/rpc/stored_blocks.hpp"
#include "zapi/http/message.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/raw_transfer.hpp"
#include "zcore/zchain/state_at.hpp"
#include "zcore/zvm/evm_history.hpp"
#include "zcore/zchain/tx_pool.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "znet/network.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace zapi {

namespace {


std::optional<std::uint64_t> chain_id_of(node::AppState& state, const RpcContext& ctx) {
  return read_chain(state, ctx.chain_patience, [](const zchain::Blockchain& chain) { return chain.books.env.chain_id; });
}

std::uint64_t latest_number(const zchain::Blockchain& chain) { return zchain::tip_block_index(chain); }

// The first element when params is an array and it is a string.
std::optional<std::string> first_string(const json& params) {
  if (params.is_array() && !params.empty() && params[0].is_string()) return params[0].get<std::string>();
  return std::nullopt;
}

bool flag_at(const json& params, std::size_t i, bool fallback) {
  if (params.is_array() && params.size() > i && params[i].is_boolean()) return params[i].get<bool>();
  return fallback;
}

using http::iequals;

// A block object's parts, taken under the chain lock: the block and its id,
// copied from those held or still to be read from the store's view of then,
// and its receipts, shared or still in the store.
struct BlockParts {
  std::shared_ptr<const zblock::ZBlock> block;
  std::string hash;
  std::uint64_t index = 0;
  std::optional<zchain::StoredHistory> history;  // when `block` is still to be read
  bool held = false;
  zvm::LaterRange receipts;
};
using TakenBlock = std::variant<std::optional<BlockParts>, JsonRpcResponse>;

// The receipts of the block with this index, taken into `parts`.
TakenBlock with_receipts(const zchain::Blockchain& chain, BlockParts parts) {
  if (const zvm::EvmState* evm = chain.evm ? zvm::evm_state_of(*chain.evm) : nullptr) {
    auto receipts = zvm::take_block_receipts(*evm, parts.index, held_damage_logger(chain));
    if (!receipts) return rpc_refusal(receipts.error());
    parts.receipts = std::move(*receipts);
  }
  return std::optional<BlockParts>{std::move(parts)};
}

// The parts of the held block at this position: copied, or read later from
// the store when its transactions are many bytes.
TakenBlock held_block_parts(const zchain::Blockchain& chain, std::size_t position) {
  const zblock::ZBlock& held = zchain::held_blocks(chain)[position];
  BlockParts parts;
  parts.hash = zchain::held_block_hash(chain, position);
  parts.index = held.index;
  parts.held = true;
  parts.history = view_for_held(chain, txs_answer_bytes(held.transactions));
  if (!parts.history) parts.block = std::make_shared<const zblock::ZBlock>(held);
  return with_receipts(chain, std::move(parts));
}

// The parts of the block with this index: held blocks are contiguous by
// index, older ones come from the store (none: no such block; a stored block
// that cannot be read is an error, never "no such block").
TakenBlock block_parts(const zchain::Blockchain& chain, std::uint64_t index) {
  if (const auto pos = zchain::held_position(chain, index)) return held_block_parts(chain, *pos);
  BlockParts parts;
  parts.index = index;
  parts.history = zchain::take_stored_history(chain);
  if (!parts.history) {
    // A store without snapshots is read now.
    auto block = zchain::read_block_at(chain, index);
    if (!block) return rpc_refusal(block.error());
    if (!block->has_value()) return std::optional<BlockParts>{};
    parts.hash = zblock::hash_block(**block);
    parts.block = std::make_shared<const zblock::ZBlock>(std::move(**block));
  }
  return with_receipts(chain, std::move(parts));
}

// The block object, made once the chain lock is let go: on an answer runner
// when it reads the store, or its transactions and logs are more than
// kBytesMadeAtOnce of answer.
JsonRpcResponse block_answer(node::AppState& state, const RpcContext& ctx, TakenBlock taken, bool full) {
  if (auto* refusal = std::get_if<JsonRpcResponse>(&taken)) return std::move(*refusal);
  auto& found = std::get<std::optional<BlockParts>>(taken);
  if (!found) return rpc_result(nullptr);
  bool large = !found->block || found->receipts.in_store();
  if (!large) {
    // Its logs are read for the bloom, its transactions hashed or written.
    std::size_t bytes = 0;
    bytes += txs_answer_bytes(found->block->transactions);
    for (const auto& block : found->receipts.blocks)
      for (const auto& receipt : block.receipts)
        if (receipt.held()) bytes += logs_answer_bytes(receipt.held()->logs);
    large = bytes > kBytesMadeAtOnce;
  }
  auto parts = std::make_shared<BlockParts>(std::move(*found));
  return make_answer(state, ctx, large, [parts, full, damaged = stored_damage_logger(state.chain)] {
    if (!parts->block && parts->held) {
      auto block = read_held_in(*parts->history, parts->index, damaged);
      if (!block) return rpc_refusal(block.error());
      parts->block = std::make_shared<const zblock::ZBlock>(std::move(*block));
    }
    if (!parts->block) {
      auto block = zchain::read_block_in(*parts->history, parts->index, damaged);
      if (!block) return rpc_refusal(block.error());
      if (!block->has_value()) return rpc_result(nullptr);
      if (parts->hash.empty()) parts->hash = zblock::hash_block(**block);
      parts->block = std::make_shared<const zblock::ZBlock>(std::move(**block));
    }
    auto receipts = zvm::read_later_range(parts->receipts, damaged);
    if (!receipts) return rpc_refusal(receipts.error());
    return rpc_result(eth_block_object(*parts->block, parts->hash, full, *receipts));
  });
}

// A read of account state at the block parameter (at `block_position` in
// `params`): the block is resolved and the state read under one hold of the
// chain lock, so the window cannot move between the two.
template <class Read>
JsonRpcResponse read_state(node::AppState& state, const RpcContext& ctx, const json& params, std::size_t block_position,
                           Read&& read) {
  std::optional<UnheldBlock> unheld;
  auto answer = read_chain(state, ctx.chain_patience, [&](const zchain::Blockchain& chain) -> JsonRpcResponse {
    auto at = state_block(chain, params, block_position);
    if (auto* refusal = std::get_if<JsonRpcResponse>(&at)) return std::move(*refusal);
    if (auto* lookup = std::get_if<UnheldBlock>(&at)) {
      unheld = std::move(*lookup);
      return {};
    }
    return read(chain, std::get<StateBlock>(at));
  });
  if (!answer) return rpc_chain_busy();
  if (unheld) return unheld_state_refusal(state, ctx, std::move(*unheld));
  return std::move(*answer);
}

// The account at the block read, or now.
std::optional<zvm::EvmAccount> evm_account(const zvm::EvmState& evm, const zvm::Address& address, const StateBlock& at) {
  if (at.after) return zvm::account_after(evm, address, *at.after);
  auto it = evm.accounts.find(address);
  if (it == evm.accounts.end()) return std::nullopt;
  return it->second;
}

// A storage slot as Ethereum clients send it: "0x" and up to 64 hex digits
// (leading zeros and an odd count allowed).
std::optional<zvm::Word> storage_slot(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::array<std::uint8_t, 32> bytes{};
  const std::string padded = std::string(64 - text.size(), '0') + std::string(text);
  if (!ztypes::hex_decode_into(padded, bytes).ok()) return std::nullopt;
  return zvm::from_be32(bytes.data());
}

}  // namespace

JsonRpcResponse rpc_eth_chain_id(const json&, node::AppState& state, const RpcContext& ctx) {
  const auto id = chain_id_of(state, ctx);
  return id ? rpc_result(eth_quantity(*id)) : rpc_chain_busy();
}

JsonRpcResponse rpc_net_version(const json&, node::AppState& state, const RpcContext& ctx) {
  const auto id = chain_id_of(state, ctx);
  return id ? rpc_result(std::to_string(*id)) : rpc_chain_busy();
}

JsonRpcResponse rpc_net_listening(const json&, node::AppState&, const RpcContext&) { return rpc_result(true); }

JsonRpcResponse rpc_web3_client_version(const json&, node::AppState&, const RpcContext&) {
  return rpc_result("Zanvo/v2.0.0/linux-x86_64/cpp");
}

// The base fee never moves: it is the price to offer.
JsonRpcResponse rpc_eth_gas_price(const json&, node::AppState&, const RpcContext&) {
  return rpc_result(eth_quantity(zcore::kBaseFeePerGas));
}

JsonRpcResponse rpc_eth_block_number(const json&, node::AppState& state, const RpcContext& ctx) {
  const auto number = read_chain(state, ctx.chain_patience, [](const zchain::Blockchain& c) { return latest_number(c); });
  return number ? rpc_result(eth_quantity(*number)) : rpc_chain_busy();
}

JsonRpcResponse rpc_eth_syncing(const json&, node::AppState& state, const RpcContext&) {
  if (!state.network) return rpc_result(false);
  const znet::SyncStatus s = state.network->with([](const znet::Network& net) { return znet::sync_status(net); });
  if (!s.syncing) return rpc_result(false);
  json out = json::object();
  out["currentBlock"] = eth_quantity(s.local);
  out["highestBlock"] = eth_quantity(s.highest);
  out["startingBlock"] = "0x0";
  return rpc_result(std::move(out));
}

JsonRpcResponse rpc_net_peer_count(const json&, node::AppState& state, const RpcContext&) {
  if (!state.network) return rpc_result("0x0");
  const std::size_t count = state.network->with(
      [](const znet::Network& net) { return net.peers->with([](const znet::PeerTable& peers) { return peers.size(); }); });
  return rpc_result(eth_quantity(count));
}

JsonRpcResponse rpc_eth_get_balance(const json& params, node::AppState& state, const RpcContext& ctx) {
  std::optional<std::string> text = first_string(params);
  if (!text && params.is_object())
    if (auto it = params.find("address"); it != params.end() && it->is_string()) text = it->get<std::string>();
  if (!text) return rpc_invalid_params("Invalid params: expected [address, block]");
  const auto address = read_account_address(*text);
  if (!address) return invalid_address("address");
  const std::string key = "zPub" + ztypes::hex_encode(*address);
  return read_state(state, ctx, params, 1, [&](const zchain::Blockchain& chain, const StateBlock& at) {
    return rpc_result(eth_quantity(at.after ? zchain::balance_after(chain, key, *at.after) : zchain::balance_of(chain, key)));
  });
}

JsonRpcResponse rpc_eth_get_block_by_number(const json& params, node::AppState& state, const RpcContext& ctx) {
  const bool full = flag_at(params, 1, false);
  auto taken = with_chain(state, [&](const zchain::Blockchain& chain) -> TakenBlock {
    const std::uint64_t latest = latest_number(chain);
    std::uint64_t number = latest;
    if (params.is_array() && !params.empty() && !params[0].is_string())
      return invalid_block_tag(describe_json_kind(params[0]));
    if (auto tag = first_string(params)) {
      auto parsed = parse_block_tag(*tag, latest);
      if (!parsed) return invalid_block_tag(*tag);
      number = *parsed;
    }
    return block_parts(chain, number);
  });
  return block_answer(state, ctx, std::move(taken), full);
}

JsonRpcResponse rpc_eth_get_block_by_hash(const json& params, node::AppState& state, const RpcContext& ctx) {
  const std::string query = first_string(params).value_or("");
  const bool full = flag_at(params, 1, true);
  // Block ids are "zTx" + 64 digits: either the query is one, or its digits make one.
  const auto digits = eth_hash_digits(query.starts_with("zTx") ? std::string_view(query).substr(3) : query);
  if (!digits) return invalid_hash("block hash");
  const std::string id = "zTx" + *digits;
  std::optional<UnheldBlock> unheld;
  auto taken = with_chain(state, [&](const zchain::Blockchain& chain) -> TakenBlock {
    const auto pos = zchain::held_block_position(chain, id);
    if (!pos) {
      unheld = take_unheld_block(chain, id);
      return std::optional<BlockParts>{};
    }
    return held_block_parts(chain, *pos);
  });
  if (!unheld) return block_answer(state, ctx, std::move(taken), full);
  // Below the window: found through the store's block ids, read on an answer runner.
  auto lookup = std::make_shared<UnheldBlock>(std::move(*unheld));
  return make_answer(state, ctx, true, [lookup, full, damaged = stored_damage_logger(state.chain)] {
    auto read = read_unheld_block(*lookup, damaged);
    if (!read) return rpc_refusal(read.error());
    if (!read->has_value()) return rpc_result(nullptr);
    auto receipts = zvm::read_later_receipts((*read)->receipts, damaged);
    if (!receipts) return rpc_refusal(receipts.error());
    return rpc_result(eth_block_object((*read)->found.block, (*read)->found.id, full, *receipts));
  });
}

JsonRpcResponse rpc_eth_get_code(const json& params, node::AppState& state, const RpcContext& ctx) {
  const auto address = read_eth_address(first_string(params).value_or(""));
  if (!address) return invalid_address("address");
  return read_state(state, ctx, params, 1, [&](const zchain::Blockchain& chain, const StateBlock& at) {
    const zvm::EvmState* evm = chain.evm ? zvm::evm_state_of(*chain.evm) : nullptr;
    if (!address || !evm) return rpc_result("0x");
    const auto account = evm_account(*evm, *address, at);
    if (!account || !account->code || account->code->bytes().empty()) return rpc_result("0x");
    return rpc_result("0x" + ztypes::hex_encode(account->code->bytes()));
  });
}

JsonRpcResponse rpc_eth_get_storage_at(const json& params, node::AppState& state, const RpcContext& ctx) {
  const auto address = read_eth_address(first_string(params).value_or(""));
  if (!address) return invalid_address("address");
  const auto slot = params.is_array() && params.size() > 1 ? storage_slot(params[1]) : std::nullopt;
  if (!slot) return rpc_invalid_params("Invalid params: storage slot must be at most 32 bytes of hex");
  // A slot that left memory is one small record, read from the store under
  // the lock as the EVM reads it for a run.
  return read_state(state, ctx, params, 2, [&](const zchain::Blockchain& chain, const StateBlock& at) {
    const zvm::EvmState* evm = chain.evm ? zvm::evm_state_of(*chain.evm) : nullptr;
    zvm::Word value;
    if (evm) {
      const zvm::SlotKey key{*address, *slot};
      evm->read_failure.reset();
      value = at.after ? zvm::slot_after(*evm, key, *at.after) : zvm::slot_value(*evm, key);
      if (evm->read_failure) {
        zvm::FailedRead failed = std::move(*evm->read_failure);
        evm->read_failure.reset();
        return rpc_refusal(zchain::report_stored_damage(chain, failed.record, std::move(failed.damage)).message);
      }
    }
    return rpc_result("0x" + ztypes::hex_encode(zvm::to_be32(value)));
  });
}

JsonRpcResponse rpc_eth_get_transaction_count(const json& params, node::AppState& state, const RpcContext& ctx) {
  if (auto refusal = refuse_unless_account(params, 0)) return *refusal;
  const std::string address = first_string(params).value_or("");
  // "pending" counts the queued transactions that continue the sender's nonces.
  const bool pending = params.is_array() && params.size() > 1 && params[1] == "pending";
  return read_state(state, ctx, params, 1, [&](const zchain::Blockchain& chain, const StateBlock& at) {
    if (pending) return rpc_result(eth_quantity(zchain::pending_transaction_count(chain, address)));
    return rpc_result(eth_quantity(at.after ? zchain::eth_transaction_count_after(chain, address, *at.after)
                                            : zchain::eth_transaction_count(chain, address)));
  });
}

}  // namespace zapi
