// Contract methods: the contract registry, calls through the EVM executor
// with the registry as fallback, and the gas estimate.
//
// The signed texts cover only a prefix of the code or data and neither the
// gas figures nor a nonce of the call, so a captured request could be
// replayed to burn the signer's coins: both methods are accepted from the
// node's own host only.
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "zapi/handlers/chain_ops.hpp"
#include "zapi/handlers/chain_views.hpp"
#include "zapi/handlers/methods.hpp"
#include "zapi/handlers/params.hpp"
#include "zapi/handlers/rpc_caches.hpp"
#include "zapi/handlers/signed_text.hpp"
#include "zcore/zvm/evm_exec.hpp"
#include "zcore/zvm/evm_snapshot.hpp"
#include "zcore/zvm/evm_state.hpp"
#include "zcore/zvm/zvm_executor.hpp"
#include "ztypes/hex.hpp"

namespace zapi {

namespace {

constexpr std::string_view kContractsLoopbackOnly = "Contract methods are accepted from the node's own host only";

// The contract registry lives in the chain's EVM state when the node runs the
// EVM engine (and is stored under its own key, outside the snapshot). A chain
// without the engine (tests, tools) keeps it here. Either way it is read from
// the store on first use and used only under the chain lock.
using OwnRegistry = std::map<std::string, std::string>;  // address -> code (storage stays empty)

// Both containers are keyed by the chain object's address. `loaded` names the chains whose stored
// document has been looked for already, and `mu` guards the containers, not the use of an
// OwnRegistry afterwards.
struct Registries {
  std::mutex mu;
  std::map<const zcore::Blockchain*, OwnRegistry> own;
  std::set<const zcore::Blockchain*> loaded;
};
Registries& registries() {
  static Registries r;
  return r;
}

// Null has two causes: the chain has no engine, or evm_state_of gives no state for the one it has.
// run_on_engine treats these differently.
zvm::EvmState* engine_state(zcore::Blockchain& chain) { return chain.evm ? zvm::evm_state_of(*chain.evm) : nullptr; }

// A short-lived view of one chain's contracts, built inside the with_chain callback. When `evm_`
// is set, all operations go to the engine's state; otherwise they go to `own_`. It holds bare
// pointers, so it must not be kept beyond that callback.
class Registry {
 public:
  explicit Registry(zcore::Blockchain& chain) : evm_(engine_state(chain)) {
    auto& all = registries();
    std::lock_guard lock(all.mu);
    // The pointer stays good after the mutex is released, since std::map does not move its nodes
    // when others are added. Only clearing the map ends it.
    own_ = &all.own[&chain];
    // insert reports true just the first time a chain is seen, so later views skip the store and
    // work on what is in memory.
    if (all.loaded.insert(&chain).second && chain.store) {
      auto stored = chain.store->get(zvm::kDeployedContractsKey);
      if (stored.ok() && stored->has_value()) load(**stored);
    }
  }

  bool contains(const std::string& address) const {
    return evm_ ? evm_->deployed_contracts.contains(address) : own_->contains(address);
  }
  // The map's emplace keeps an existing entry, so callers check contains first;
  // rpc_deploy_contract does.
  void add(const std::string& address, const std::string& code) {
    if (evm_)
      zvm::put_deployed_contract(*evm_, address, zvm::DeployedContract{code, {}});
    else
      own_->emplace(address, code);
  }
  void remove(const std::string& address) {
    if (evm_)
      evm_->deployed_contracts.erase(address);
    else
      own_->erase(address);
  }
  /// The text under "balance" in the contract's storage, "0" when absent.
  std::string balance_of(const std::string& address) const {
    if (!evm_) return "0";
    // at() throws for an unknown address, so contains must have been true.
    const auto& storage = evm_->deployed_contracts.at(address).storage;
    auto it = storage.find("balance");
    return it == storage.end() ? std::string("0") : it->second;
  }
  /// The stored form: address -> {"code", "storage"}.
  std::string document() const {
    if (evm_) return zvm::encode_deployed_contracts(*evm_);
    json out = json::object();
    // Writes an empty storage object for each contract, since this registry keeps code only.
    for (const auto& [address, code] : *own_) out[address] = {{"code", code}, {"storage", json::object()}};
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
  }

 private:
  void load(const std::string& document) {
    if (evm_) {
      zvm::merge_deployed_contracts(*evm_, document);
      return;
    }
    // Parsing with exceptions off turns broken text into a discarded value, which is not an
    // object, so nothing is loaded. Entries without a string under "code" are passed over.
    auto parsed = json::parse(document, nullptr, false);
    if (!parsed.is_object()) return;
    for (auto& [address, entry] : parsed.items())
      if (entry.is_object() && entry.contains("code") && entry["code"].is_string())
        own_->emplace(address, entry["code"].get<std::string>());
  }

  zvm::EvmState* evm_;
  OwnRegistry* own_;
};

// Runs the method name as call data on the engine; the output as lowercase
// hex, or nothing when the run failed (the state is then as before).
std::optional<std::string> run_on_engine(zcore::Blockchain& chain, const zcore::EvmAddress& caller,
                                         const zcore::EvmAddress& target, const std::string& method) {
  // With direct access to the engine state the output can be returned. The checkpoint must be
  // closed on both ways out, by commit or by rollback, so that a failed run leaves nothing behind
  // for the registry fallback.
  if (zvm::EvmState* state = engine_state(chain)) {
    zvm::EvmTxInput input;
    input.caller = caller;
    input.target = target;
    // The call data is the bare characters of the name, nine bytes for "balanceOf", not a hashed
    // selector.
    input.data.assign(method.begin(), method.end());
    // Limit and price are fixed here; the request's own gas figures decide only what the sender is
    // charged.
    input.gas_limit = 100'000;
    input.gas_price = zvm::Word(1);
    auto cp = zvm::evm_checkpoint(*state);
    auto run = zvm::execute_evm_tx(*state, std::move(input));
    if (!run.ok() || !run->success) {
      zvm::evm_rollback(*state, cp);
      return std::nullopt;
    }
    zvm::evm_commit(*state, cp);
    return ztypes::hex_encode(std::span<const std::uint8_t>(run->output.data(), run->output.size()));
  }
  // The general engine interface is used from here on, for an engine whose state is not reachable
  // directly.
  if (!chain.evm) return std::nullopt;
  zcore::EvmCall call;
  call.caller = caller;
  call.to = target;
  call.input.assign(method.begin(), method.end());
  call.gas_limit = 100'000;
  call.gas_price = 1;
  const auto mark = chain.evm->checkpoint();
  auto run = chain.evm->execute(call);
  if (!run.ok() || !run->success) {
    chain.evm->revert_to(mark);
    return std::nullopt;
  }
  chain.evm->commit(mark);
  // An empty string still means success. Returning nothing instead would send the caller to the
  // registry.
  return std::string();
}

// Every leading repetition of each prefix removed in turn, then hex to 20 bytes.
std::optional<zcore::EvmAddress> decode_address(std::string_view text, std::string_view first, std::string_view second) {
  while (text.starts_with(first)) text.remove_prefix(first.size());
  while (text.starts_with(second)) text.remove_prefix(second.size());
  if (text.size() != 40) return std::nullopt;
  auto bytes = ztypes::hex_decode(text);
  if (!bytes.ok() || bytes->size() != 20) return std::nullopt;
  zcore::EvmAddress out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

// Needed when a chain object goes away: a new one at the same address would otherwise count as
// loaded and inherit the old contracts. It also invalidates the `own_` pointer of any Registry
// still in use.
void clear_contract_registries() {
  auto& all = registries();
  std::lock_guard lock(all.mu);
  all.own.clear();
  all.loaded.clear();
}

// A fixed formula that neither runs code nor reads the chain. Data of 10 characters, a contract
// address and an amount of 5 give 21000 + 680 + 50000 + 10000 = 81680.
JsonRpcResponse rpc_estimate_gas(const json& params, AppState&, const RpcContext&) {
  auto fields = read_record(params, {{"sender"}, {"receiver", true}, {"contract_address", true}, {"data", true},
                                     {"amount", true}});
  if (!fields) return rpc_invalid_params();
  const auto& f = *fields;
  if (!param_string(*f[0])) return rpc_invalid_params();
  // An optional field left out is a null pointer here, so each is tested before use.
  for (std::size_t i : {1, 2, 3})
    if (f[i] && !f[i]->is_string()) return rpc_invalid_params();
  std::optional<ztypes::Amount> amount;
  if (f[4]) {
    amount = param_amount(*f[4]);
    if (!amount) return rpc_invalid_params();
  }
  std::uint64_t gas = 21'000;
  // Counts the characters of the text as sent, so a byte written as two hex digits counts twice.
  if (f[3]) gas += 68 * f[3]->get_ref<const std::string&>().size();
  if (f[2]) gas += 50'000;
  if (amount && *amount != 0) gas += 10'000;
  return rpc_result(json{{"gas_estimate", gas}});
}

// Stores the code under a derived address and charges the sender; the code itself is not run.
// Form, caller's host and signature are checked before the chain is touched, balance and
// duplicates under with_chain, where they cannot change before the charge.
JsonRpcResponse rpc_deploy_contract(const json& params, AppState& state, const RpcContext& ctx) {
  auto fields = read_record(params, {{"sender"}, {"bytecode"}, {"gas_limit"}, {"gas_price"}, {"nonce"}, {"signature"}});
  if (!fields) return rpc_invalid_params();
  const auto& f = *fields;
  auto sender = param_string(*f[0]);
  auto bytecode = param_string(*f[1]);
  auto gas_limit = param_u64(*f[2]);
  auto gas_price = param_u64(*f[3]);
  auto nonce = param_u64(*f[4]);
  auto signature = param_string(*f[5]);
  if (!sender || !bytecode || !gas_limit || !gas_price || !nonce || !signature) return rpc_invalid_params();
  if (!ctx.loopback_caller) return rpc_refusal(std::string(kContractsLoopbackOnly));
  if (signature->empty()) return rpc_refusal("Missing signature");
  const std::string text = fmt::format("deploy:{}:{}:{}", *sender, *nonce, byte_prefix(*bytecode, 20));
  if (!signature_matches(text, *signature, *sender)) return rpc_refusal("Signature verification failed");
  // The cast comes first so the product is formed as an Amount: 2^40 times 2^40 is 2^80, which in
  // 64 bits would wrap to 0.
  const ztypes::Amount charge = static_cast<ztypes::Amount>(*gas_limit) * *gas_price;
  // Sender and nonce alone fix the address, so a second deployment with the same pair is refused
  // as existing, whatever its code.
  const std::string address = fmt::format("contract_{}_{}", *sender, *nonce);
  return with_chain(state, [&](zcore::Blockchain& chain) {
    if (zcore::balance_of(chain, *sender) < charge) return rpc_refusal("Insufficient balance for gas");
    Registry registry(chain);
    if (registry.contains(address)) return rpc_refusal("Contract deployment failed: Contract already exists");
    // Added before document() is called, so the stored text already includes the new contract. The
    // batch travels with the charge, and if that fails the entry is removed again to keep memory
    // in step with the store.
    registry.add(address, *bytecode);
    zcore::WriteBatch extra;
    extra.put(std::string(zvm::kDeployedContractsKey), registry.document());
    auto charged = charge_contract_gas(chain, *sender, charge, std::move(extra));
    if (!charged) {
      registry.remove(address);
      return rpc_refusal(charged.error());
    }
    json out = json::object();
    out["contract_address"] = address;
    out["status"] = "deployed";
    return rpc_result(std::move(out));
  });
}

// Tries the engine first and falls back to the registry, which can answer only balanceOf. The
// charge is the full limit times price, whatever the run used.
JsonRpcResponse rpc_call_contract(const json& params, AppState& state, const RpcContext& ctx) {
  auto fields = read_record(
      params, {{"sender"}, {"contract_address"}, {"data"}, {"gas_limit"}, {"gas_price"}, {"nonce"}, {"signature"}});
  if (!fields) return rpc_invalid_params();
  const auto& f = *fields;
  auto sender = param_string(*f[0]);
  auto contract = param_string(*f[1]);
  auto data = param_string(*f[2]);
  auto gas_limit = param_u64(*f[3]);
  auto gas_price = param_u64(*f[4]);
  auto nonce = param_u64(*f[5]);
  auto signature = param_string(*f[6]);
  if (!sender || !contract || !data || !gas_limit || !gas_price || !nonce || !signature) return rpc_invalid_params();
  if (!ctx.loopback_caller) return rpc_refusal(std::string(kContractsLoopbackOnly));
  if (signature->empty()) return rpc_refusal("Missing signature");
  const std::string text = fmt::format("call:{}:{}:{}", *sender, *contract, byte_prefix(*data, 20));
  if (!signature_matches(text, *signature, *sender)) return rpc_refusal("Signature verification failed");
  const ztypes::Amount charge = static_cast<ztypes::Amount>(*gas_limit) * *gas_price;
  // Only the start of the data counts: "balanceOf(x)" becomes plain "balanceOf" and its argument
  // is dropped. Other data becomes "unknown", which the engine may still run but the registry
  // refuses.
  const std::string method = data->starts_with("balanceOf") ? "balanceOf" : "unknown";
  const auto caller = decode_address(*sender, "0x", "zPub");
  // An address made by rpc_deploy_contract does not decode, because its nonce part leaves
  // something other than 40 hex digits. Calls to such contracts therefore go straight to the
  // registry.
  const auto target = decode_address(*contract, "0x", "contract_");
  return with_chain(state, [&](zcore::Blockchain& chain) {
    if (zcore::balance_of(chain, *sender) < charge) return rpc_refusal("Insufficient balance for gas");
    std::optional<std::string> result;
    if (caller && target) result = run_on_engine(chain, *caller, *target, method);
    // Reached when an address did not decode, there is no engine, or the run failed. The refusals
    // below return before any charge is made.
    if (!result) {
      Registry registry(chain);
      if (!registry.contains(*contract)) return rpc_refusal("Contract call failed: Contract not found");
      if (method != "balanceOf")
        return rpc_refusal("Contract call failed: Method '" + method + "' not found in contract");
      result = registry.balance_of(*contract);
    }
    auto charged = charge_contract_gas(chain, *sender, charge);
    if (!charged) return rpc_refusal(charged.error());
    json out = json::object();
    out["result"] = *result;
    out["status"] = "executed";
    return rpc_result(std::move(out));
  });
}

}  // namespace zapi
