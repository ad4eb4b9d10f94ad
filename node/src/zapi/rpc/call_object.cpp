/*
 * Turns the JSON of a simulated call into typed values, then lays the caller's overrides over an
 * EVM state. Both public readers return either the finished value or a ready error response, and
 * stop at the first member they refuse. Their helpers report the other way round: an empty
 * optional means success, a filled one is the refusal to pass on. Parsing touches no EVM state, so
 * apply_state_overrides works from input that has been checked in full and has no error path of
 * its own.
 */
#include "zapi/rpc/call_object.hpp"

#include <fmt/format.h>

#include "zapi/rpc/eth_params.hpp"
#include "zcore/zvm/evm_state.hpp"
#include "zcore/zvm/zvm_executor.hpp"

namespace zapi {

namespace {

constexpr std::string_view kBadCallTo = "Invalid params: 'to' must be 20 bytes";

// A member that is there and not null.
const json* given(const json& object, const char* name) {
  // Absent and null both give a null pointer, so callers treat them alike. The result points into
  // the object and is usable only while that object lives unchanged.
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

const std::string* text_of(const json* value) {
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A quantity member: left out (or null), a hex quantity of at most `bits`
// bits, or malformed.
struct QuantityMember {
  std::optional<zvm::uint256> value;
  bool malformed = false;
};

// The three outcomes stay apart: absent gives no value and malformed false, a good number gives a
// value, and a non-string, unreadable or too wide one gives no value and malformed true.
QuantityMember quantity_member(const json& object, const char* name, unsigned bits) {
  const json* member = given(object, name);
  if (!member) return {};
  auto number = member->is_string() ? read_eth_quantity(member->get_ref<const std::string&>()) : std::nullopt;
  // Whatever is left after shifting out the allowed bits is excess. With bits = 64, 2^64 - 1
  // shifts to 0 and is kept, while 2^64 shifts to 1 and is dropped. A limit of 256 needs no test,
  // as the type holds no more.
  if (number && bits < 256 && !(zvm::shr(*number, bits) == zvm::uint256(0))) number.reset();
  return {number, !number};
}

// Entries are appended as they are read, so after a refusal `out` may hold the earlier ones; the
// caller then discards the whole call.
std::optional<JsonRpcResponse> read_access_list(const json& list, std::vector<zcore::EvmAccessListEntry>& out) {
  const auto refused = rpc_invalid_params("Invalid params: 'accessList' must be a list of {address, storageKeys}");
  if (!list.is_array()) return refused;
  for (const json& item : list) {
    if (!item.is_object()) return refused;
    const std::string* address_text = text_of(given(item, "address"));
    const auto address = address_text ? read_eth_address(*address_text) : std::nullopt;
    if (!address) return refused;
    zcore::EvmAccessListEntry entry;
    entry.address = *address;
    // An entry without storageKeys is accepted and lists the address alone.
    if (const json* keys = given(item, "storageKeys")) {
      if (!keys->is_array()) return refused;
      for (const json& key : *keys) {
        const auto digits = key.is_string() ? eth_hash_digits(key.get_ref<const std::string&>()) : std::nullopt;
        if (!digits) return refused;
        const auto bytes = read_eth_data(*digits);
        std::copy(bytes->begin(), bytes->end(), entry.storage_keys.emplace_back().begin());
      }
    }
    out.push_back(std::move(entry));
  }
  return std::nullopt;
}

// A 32-byte word given as "0x" + 64 hex digits.
std::optional<zvm::uint256> storage_word(std::string_view text) {
  // The length is settled before decoding because from_be32 gets a bare pointer and no size: 66
  // characters less the prefix leave 64 digits, which is 32 bytes. Short forms such as "0x1" are
  // refused, unlike in quantities.
  if (!text.starts_with("0x") || text.size() != 66) return std::nullopt;
  const auto bytes = read_eth_data(text.substr(2));
  if (!bytes) return std::nullopt;
  return zvm::from_be32(bytes->data());
}

// Consulted only for code overrides; balance, nonce and storage overrides at these addresses are
// still accepted.
bool is_builtin(const zcore::EvmAddress& a) {
  return a == zvm::WZANVO_CONTRACT || a == zvm::AMM_ROUTER_CONTRACT || a == zvm::ZWBTC_CONTRACT;
}

std::optional<JsonRpcResponse> read_account_override(const zcore::EvmAddress& address, const json& value,
                                                     AccountOverride& out) {
  if (!value.is_object()) return rpc_invalid_params("Invalid params: an account's overrides must be an object");
  if (given(value, "movePrecompileToAddress"))
    return rpc_invalid_params("Invalid params: movePrecompileToAddress is not supported");
  if (const json* balance = given(value, "balance")) {
    const auto amount = balance->is_string() ? read_eth_quantity(balance->get_ref<const std::string&>()) : std::nullopt;
    if (!amount) return rpc_invalid_params("Invalid params: override 'balance' must be a hex quantity");
    // Balances are 128-bit amounts: more would be read back as another number.
    if (amount->w[2] || amount->w[3]) return rpc_invalid_params("Invalid params: override 'balance' above 2^128 - 1");
    out.balance = amount->low_u128();
  }
  if (const json* nonce = given(value, "nonce")) {
    const auto number = nonce->is_string() ? read_eth_quantity(nonce->get_ref<const std::string&>()) : std::nullopt;
    // The words run from least to most significant, 64 bits each, so a bit set in w[1] to w[3]
    // means the nonce is 2^64 or more.
    if (!number || number->w[1] || number->w[2] || number->w[3])
      return rpc_invalid_params("Invalid params: override 'nonce' must be a hex quantity of 64 bits");
    out.nonce = number->w[0];
  }
  if (const json* code = given(value, "code")) {
    auto bytes = code->is_string() ? read_eth_data(code->get_ref<const std::string&>()) : std::nullopt;
    if (!bytes) return rpc_invalid_params("Invalid params: override 'code' must be hex");
    if (is_builtin(address))
      return rpc_invalid_params("Invalid params: the code of a built-in contract cannot be overridden");
    out.code = std::move(*bytes);
  }
  const json* state = given(value, "state");
  const json* diff = given(value, "stateDiff");
  // A null counts as absent here, so "state": null beside a filled "stateDiff" is no conflict.
  if (state && diff) return rpc_invalid_params("Invalid params: an account override has both 'state' and 'stateDiff'");
  if (const json* slots = state ? state : diff) {
    const auto refused = rpc_invalid_params("Invalid params: override slots and their values must be 32 bytes of hex");
    if (!slots->is_object()) return refused;
    for (const auto& [key, word] : slots->items()) {
      const auto slot = storage_word(key);
      const auto stored = word.is_string() ? storage_word(word.get_ref<const std::string&>()) : std::nullopt;
      if (!slot || !stored) return refused;
      out.slots[*slot] = *stored;
    }
    // Set even when the "state" object is empty: that clears the account's storage and puts
    // nothing back, whereas an empty "stateDiff" changes nothing.
    out.replace_storage = state != nullptr;
  }
  return std::nullopt;
}

}  // namespace

std::variant<CallObject, JsonRpcResponse> read_call_object(const json& object) {
  if (!object.is_object()) return rpc_invalid_params("Invalid params: the call must be an object");
  CallObject call;
  if (const json* to = given(object, "to")) {
    auto address = to->is_string() ? read_eth_address(to->get_ref<const std::string&>()) : std::nullopt;
    if (!address) return rpc_invalid_params(std::string(kBadCallTo));
    call.to = *address;
  }
  if (const json* from = given(object, "from")) {
    auto address = from->is_string() ? read_eth_address(from->get_ref<const std::string&>()) : std::nullopt;
    if (!address) return rpc_invalid_params("Invalid params: 'from' must be 20 bytes");
    call.from = *address;
  }
  // Optionals keep "given but empty" apart from "not given", so an empty 'data' beside a non-empty
  // 'input' is refused as a mismatch instead of being overlooked.
  std::optional<std::vector<std::uint8_t>> data, input;
  for (auto [name, bytes] : {std::pair{"data", &data}, std::pair{"input", &input}}) {
    const json* member = given(object, name);
    if (!member) continue;
    *bytes = member->is_string() ? read_eth_data(member->get_ref<const std::string&>()) : std::nullopt;
    if (!*bytes) return rpc_invalid_params("Invalid params: '" + std::string(name) + "' must be hex");
  }
  if (data && input && *data != *input)
    return rpc_invalid_params("Invalid params: both 'data' and 'input' are set and not equal");
  if (data || input) call.data = std::move(data ? *data : *input);
  // Read at the full 256 bits so that a well-formed but huge value gets its own answer: 2^128 sets
  // w[2] and is refused as insufficient funds, not as a malformed quantity.
  const QuantityMember value = quantity_member(object, "value", 256);
  if (value.malformed) return rpc_invalid_params("Invalid params: 'value' must be a hex quantity");
  if (value.value) {
    if (value.value->w[2] || value.value->w[3]) return rpc_refusal("insufficient funds for gas * price + value");
    call.value = value.value->low_u128();
  }
  // Not read, but a client that sends them malformed is told so.
  for (auto [name, bits] : {std::pair{"gas", 64u}, std::pair{"nonce", 64u}, std::pair{"gasPrice", 256u},
                            std::pair{"maxFeePerGas", 256u}, std::pair{"maxPriorityFeePerGas", 256u}})
    if (quantity_member(object, name, bits).malformed)
      return rpc_invalid_params(fmt::format("Invalid params: '{}' must be a hex quantity of {} bits", name, bits));
  if (const json* list = given(object, "accessList"))
    if (auto refused = read_access_list(*list, call.access_list)) return std::move(*refused);
  return call;
}

std::variant<StateOverrides, JsonRpcResponse> read_state_overrides(const json* overrides) {
  StateOverrides out;
  if (!overrides || overrides->is_null()) return out;
  if (!overrides->is_object())
    return rpc_invalid_params("Invalid params: state overrides must be an object keyed by address");
  for (const auto& [key, value] : overrides->items()) {
    const auto address = read_eth_address(key);
    if (!address) return invalid_address("a state override's address");
    // Indexing creates the entry before its content is read. An empty override object therefore
    // leaves an entry that changes nothing, and a refusal drops the whole map with it.
    if (auto refused = read_account_override(*address, value, out[*address])) return std::move(*refused);
  }
  return out;
}

void apply_state_overrides(const StateOverrides& overrides, zcore::EvmExecutor& evm, zcore::EvmBalances& balances) {
  zvm::EvmState* state = zvm::evm_state_of(evm);
  for (const auto& [address, o] : overrides) {
    // Balances live outside the EVM state, so this override takes effect even when the executor
    // yields no state and the rest of the loop body is skipped.
    if (o.balance) balances.set_balance(address, *o.balance);
    if (!state) continue;
    // The account is written back whole, so it starts as a copy of the existing one; overriding
    // the nonce alone keeps the code, and the reverse.
    if (o.nonce || o.code) {
      zvm::EvmAccount account;
      if (auto it = state->accounts.find(address); it != state->accounts.end()) {
        account = it->second;
      } else {
        // An address not yet in the state still needs a code object and a matching hash, for
        // instance when only its nonce is overridden.
        account.code = zvm::empty_code();
        account.code_hash = account.code->hash;
      }
      if (o.nonce) account.nonce = *o.nonce;
      if (o.code) {
        account.code = zvm::make_code(*o.code);
        // Code and hash must change together, or the account would carry the hash of its former
        // code.
        account.code_hash = account.code->hash;
      }
      zvm::put_account(*state, address, std::move(account));
    }
    // Must come before the slots are put, since clearing afterwards would wipe the overrides
    // themselves.
    if (o.replace_storage) zvm::replace_storage(*state, address);
    for (const auto& [slot, value] : o.slots) zvm::put_slot(*state, address, slot, zvm::StorageValue{value, value});
  }
}

}  // namespace zapi
