/*
 * Turns the block parameter of a state read into one of three outcomes: a state to answer from, a
 * finished refusal, or a store lookup still to be made. state_block handles a missing parameter
 * and passes the rest to resolve, which sorts text from objects and sends every held block, named
 * by number or hash, through after_block. That stage runs on the chain its caller has locked. A
 * well-formed hash outside the window comes back as an UnheldBlock, which the caller hands to
 * unheld_state_refusal after releasing the lock; that path ends in a refusal even when the store
 * has the block.
 */
#include "zapi/rpc/eth_block_param.hpp"

#include <string>

#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/eth_params.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rpc/large_answers.hpp"
#include "zcore/zchain/state_at.hpp"
#include "zcore/zchain/chain_query.hpp"

namespace zapi {

namespace {

std::uint64_t tip_of(const zchain::Blockchain& chain) { return zchain::tip_block_index(chain); }

// A member that is there and not null.
const json* given(const json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

bool names_current_state(std::string_view text) {
  return text == "latest" || text == "pending" || text == "safe" || text == "finalized";
}

using StateRead = std::variant<StateBlock, JsonRpcResponse, UnheldBlock>;

std::variant<StateBlock, JsonRpcResponse> after_block(const zchain::Blockchain& chain, std::uint64_t index) {
  // Tested before readability, so an index past the tip is reported as an unknown block and not as
  // lost history.
  if (index > tip_of(chain)) return rpc_refusal(std::string(kUnknownBlock));
  if (!zchain::state_readable_after(chain, index)) return rpc_refusal(std::string(kNoHistoricalState));
  const zblock::ZBlock* held = zchain::held_block(chain, index);
  if (!held) return rpc_refusal(std::string(kUnknownBlock));
  StateBlock at;
  at.after = index;
  // A negative time is clamped first, since casting -1 to unsigned would give
  // 18446744073709551615.
  at.timestamp = held->timestamp.seconds < 0 ? 0 : static_cast<std::uint64_t>(held->timestamp.seconds);
  return at;
}

// Widens the two-way result of after_block to the three-way StateRead; what is not a StateBlock
// must be the refusal.
StateRead from(std::variant<StateBlock, JsonRpcResponse> read) {
  if (auto* at = std::get_if<StateBlock>(&read)) return std::move(*at);
  return std::get<JsonRpcResponse>(std::move(read));
}

StateRead resolve(const zchain::Blockchain& chain, const json& block) {
  auto by_number = [&](const json& value) -> StateRead {
    if (!value.is_string()) return invalid_block_tag(describe_json_kind(value));
    const auto& text = value.get_ref<const std::string&>();
    // Head tags return before parsing and leave `after` empty, while the tip given as a number
    // goes through after_block and gets `after` and a timestamp.
    if (names_current_state(text)) return StateBlock{.pending = text == "pending"};
    const auto index = parse_block_tag(text, tip_of(chain));
    if (!index) return invalid_block_tag(text);
    return from(after_block(chain, *index));
  };
  if (block.is_null()) return StateBlock{};
  // Any non-object lands here, so a bare JSON number such as 5 is refused by its kind.
  if (!block.is_object()) return by_number(block);
  const json* number = given(block, "blockNumber");
  const json* hash = given(block, "blockHash");
  if (number && hash) return rpc_invalid_params("Invalid params: cannot specify both blockHash and blockNumber");
  if (number) return by_number(*number);
  if (!hash) return rpc_invalid_params("Invalid params: a block object needs blockHash or blockNumber");
  bool readable = hash->is_string();
  // A non-string hash skips the call, because get_ref throws on a type mismatch; otherwise the
  // call overwrites `readable`.
  const auto index = readable ? held_block_by_hash(chain, hash->get_ref<const std::string&>(), &readable) : std::nullopt;
  if (!readable) return invalid_block_hash(*hash);
  // Every block held is on the one chain, so requireCanonical changes nothing.
  if (index) return from(after_block(chain, *index));
  // Not held: an older block the store may hold, looked up after the lock.
  const auto digits = eth_hash_digits(hash->get_ref<const std::string&>());
  if (auto lookup = take_unheld_block(chain, "zTx" + *digits, false)) return std::move(*lookup);
  return rpc_refusal(std::string(kUnknownBlock));
}

}  // namespace

JsonRpcResponse invalid_block_tag(std::string_view text) {
  return rpc_invalid_params("Invalid params: invalid block number or tag: " + std::string(text));
}

JsonRpcResponse invalid_block_hash(const json& hash) {
  return rpc_invalid_params("Invalid params: invalid block hash: " +
                            (hash.is_string() ? hash.get<std::string>() : describe_json_kind(hash)));
}

std::optional<std::uint64_t> held_block_by_hash(const zchain::Blockchain& chain, std::string_view hash,
                                                bool* readable) {
  const auto digits = eth_hash_digits(hash);
  // Lets the caller tell malformed text from a well-formed hash that is not held, as both return
  // nothing.
  if (readable) *readable = digits.has_value();
  if (!digits) return std::nullopt;
  const auto position = zchain::held_block_position(chain, "zTx" + *digits);
  if (!position) return std::nullopt;
  // The position is an offset into the held window: offset 3 is not block 3 once older blocks have
  // left, so the block's own index is returned.
  return zchain::held_blocks(chain)[*position].index;
}

std::variant<StateBlock, JsonRpcResponse, UnheldBlock> state_block(const zchain::Blockchain& chain, const json& params,
                                                                   std::size_t position) {
  if (!params.is_array() || params.size() <= position) return StateBlock{};
  return resolve(chain, params[position]);
}

JsonRpcResponse unheld_state_refusal(node::AppState& state, const RpcContext& ctx, UnheldBlock lookup) {
  // Shared ownership keeps the lookup alive for the callable, which may run after this function
  // returns.
  auto shared = std::make_shared<const UnheldBlock>(std::move(lookup));
  return make_answer(state, ctx, true, [shared, damaged = stored_damage_logger(state.chain)] {
    auto found = find_unheld_block(*shared, damaged);
    if (!found) return rpc_refusal(found.error());
    // Below the window: its state is gone, as for a number below it.
    return rpc_refusal(std::string(found->has_value() ? kNoHistoricalState : kUnknownBlock));
  });
}

}  // namespace zapi
