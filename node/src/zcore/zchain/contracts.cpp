// Contracts deployed through the node's contract methods: the registry, the
// gas charge, and calls run on the EVM with the registry as fallback.
#include <algorithm>

#include <fmt/format.h>

#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/json_reader.hpp"

namespace zchain {
namespace {

// Bounds the work of one run in run_on_evm. It is separate from the charge, an amount of coins
// given by the caller and taken in full whatever the run used.
constexpr std::uint64_t kCallGasLimit = 100'000;

using RegistryEntries = std::vector<std::pair<std::string, DeployedCode>>;

// The registry's document read as a whole: one bad entry refuses it all.
ztypes::Result<RegistryEntries> read_registry_document(std::string_view document) {
  auto parsed = ztypes::parse_json_value(document);
  if (!parsed) return ztypes::err(parsed.error());
  if (!parsed->is_object()) return ztypes::err("not an object");
  RegistryEntries entries;
  // Entries gather in a vector and reach the registry only after the whole document has been read,
  // so an error halfway leaves the registry's map as it was.
  for (const auto& [address, value] : parsed->items()) {
    if (!value.is_object() || !value.contains("code") || !value["code"].is_string())
      return ztypes::err("entry " + address + " has no code");
    DeployedCode entry;
    entry.code = value["code"].get<std::string>();
    // Storage may be left out, and the entry then has an empty map; code may not.
    if (value.contains("storage")) {
      if (!value["storage"].is_object()) return ztypes::err("entry " + address + ": storage is not an object");
      for (const auto& [key, slot] : value["storage"].items()) {
        if (!slot.is_string()) return ztypes::err("entry " + address + ": a slot is not a string");
        entry.storage.emplace(key, slot.get<std::string>());
      }
    }
    entries.emplace_back(address, std::move(entry));
  }
  return entries;
}

// The loaded flag goes up inside load_contract_registry before the read, so a store that gave
// nothing or an error is not read again from here; later calls return at the first check.
ContractRegistry& registry_of(Blockchain& chain) {
  ContractRegistry& registry = chain.contracts;
  if (registry.loaded) return registry;
  // Opening loads it (damage stops the opening); a chain that was not opened reads it on first use.
  (void)detail::load_contract_registry(chain);
  return registry;
}

// Writes the form that read_registry_document reads back. One contract a_1 with code xy and no
// slots gives {"a_1":{"code":"xy","storage":{}}}. Entries come in the map's own order, so sorting
// them here would change the stored text.
std::string registry_document(const ContractRegistry& registry) {
  std::string out = "{";
  bool first = true;
  for (const auto& [address, entry] : registry.contracts) {
    if (!first) out += ',';
    first = false;
    ztypes::append_json_string(out, address);
    out += ":{\"code\":";
    ztypes::append_json_string(out, entry.code);
    out += ",\"storage\":{";
    bool first_slot = true;
    for (const auto& [key, value] : entry.storage) {
      if (!first_slot) out += ',';
      first_slot = false;
      ztypes::append_json_string(out, key);
      out += ':';
      ztypes::append_json_string(out, value);
    }
    out += "}}";
  }
  out += '}';
  return out;
}

// Ends the savepoint its caller opened: a short balance rolls it back, otherwise it goes to
// commit_native_change together with the extra writes. Callers must not roll it back or release it
// again afterwards.
ztypes::Status charge_gas(Blockchain& chain, const std::string& sender, Amount charge, detail::Savepoint& sp,
                          zcore::WriteBatch extra) {
  // Read afresh although deploy_contract and call_contract checked before, since an EVM run in
  // between may have moved coins. The test must stand before the subtraction, which would wrap on
  // an unsigned amount.
  const Amount balance = balance_of(chain, sender);
  if (balance < charge) {
    detail::rollback(chain, sp);
    return ztypes::err("Insufficient balance for gas");
  }
  detail::set_balance(chain, sender, balance - charge);
  // classify_tx knows a gas charge by this label and by the sender standing on both sides; with
  // either changed the record would count as UnknownSystem.
  detail::queue_system_record(chain, sender, sender, charge, "contract_gas_charge");
  return detail::commit_native_change(chain, sp, "gas charge", std::move(extra));
}

// Every leading repetition of each prefix removed in turn, then hex to 20 bytes.
std::optional<zcore::EvmAddress> decode_address(std::string_view text, std::string_view first, std::string_view second) {
  while (text.starts_with(first)) text.remove_prefix(first.size());
  while (text.starts_with(second)) text.remove_prefix(second.size());
  // Exactly 40 hex digits must remain. The prefixes are tried in one order only: 0xcontract_
  // before the digits is stripped whole, while contract_0x leaves 42 characters and gives none.
  if (text.size() != 40) return std::nullopt;
  zcore::EvmAddress out{};
  if (!ztypes::hex_decode_into(text, out).ok()) return std::nullopt;
  return out;
}

// The method name as call data; the output as lowercase hex, or none when the
// run failed (the EVM is then as before).
std::optional<std::string> run_on_evm(Blockchain& chain, const zcore::EvmAddress& caller, const zcore::EvmAddress& target,
                                      std::string_view method) {
  if (!chain.evm) return std::nullopt;
  zcore::EvmCall call;
  call.caller = caller;
  call.to = target;
  call.input.assign(method.begin(), method.end());
  call.gas_limit = kCallGasLimit;
  // Unpriced: the method charges its gas on the native side.
  call.block = detail::evm_block_at(chain, chain.height, detail::clock(chain).now());
  // This mark lies inside the savepoint of call_contract. A failed run goes back to the mark
  // alone, so the savepoint stays open and the registry can still answer.
  const auto mark = chain.evm->checkpoint();
  detail::ChainBalances balances(chain);
  auto run = chain.evm->execute(call, balances);
  if (!run.ok() || !run->success) {
    chain.evm->revert_to(mark);
    return std::nullopt;
  }
  chain.evm->commit(mark);
  // A run without output gives an empty string, which is still a result: call_contract then does
  // not turn to the registry.
  return ztypes::hex_encode(std::span<const std::uint8_t>(run->output.data(), run->output.size()));
}

}  // namespace

namespace detail {

ztypes::Status load_contract_registry(Blockchain& chain) {
  ContractRegistry& registry = chain.contracts;
  registry.loaded = true;
  if (!chain.books.store) return {};
  auto entries = zcore::read_record<RegistryEntries>(*chain.books.store, kDeployedContractsKey, read_registry_document);
  if (!entries.ok()) return std::move(entries).take_error();
  // The outer result tells of a failed read, the inner optional of an absent record, which is no
  // error and leaves the registry as it is.
  if (entries->has_value())
    for (auto& [address, entry] : **entries) registry.contracts.insert_or_assign(address, std::move(entry));
  return {};
}

}  // namespace detail

ztypes::Status charge_contract_gas(Blockchain& chain, const std::string& sender, Amount charge) {
  auto sp = detail::open_savepoint(chain);
  return charge_gas(chain, sender, charge, sp, {});
}

ztypes::Result<std::string> deploy_contract(Blockchain& chain, const std::string& sender, const std::string& code,
                                            std::uint64_t nonce, Amount charge) {
  if (balance_of(chain, sender) < charge) return ztypes::err("Insufficient balance for gas");
  // Sender 0xab with nonce 3 gives contract_0xab_3. The same pair a second time meets the check
  // below and is refused before any coin moves.
  std::string address = fmt::format("contract_{}_{}", sender, nonce);
  ContractRegistry& registry = registry_of(chain);
  if (registry.contracts.contains(address)) return ztypes::err("Contract deployment failed: Contract already exists");
  // The entry goes in before the document is written, so that the batch stored with the charge
  // already lists it. When the charge fails, the entry is erased by hand below.
  registry.contracts.insert_or_assign(address, DeployedCode{code, {}});
  zcore::WriteBatch extra;
  extra.put(std::string(kDeployedContractsKey), registry_document(registry));
  auto sp = detail::open_savepoint(chain);
  if (auto charged = charge_gas(chain, sender, charge, sp, std::move(extra)); !charged.ok()) {
    registry.contracts.erase(address);
    return std::move(charged).take_error();
  }
  return address;
}

ztypes::Result<std::string> call_contract(Blockchain& chain, const std::string& sender, const std::string& contract,
                                          std::string_view data, Amount charge) {
  if (balance_of(chain, sender) < charge) return ztypes::err("Insufficient balance for gas");
  // Only the start of the data counts: balanceOf(0x1) becomes balanceOf, anything else unknown,
  // and arguments are dropped.
  const std::string_view method = data.starts_with("balanceOf") ? "balanceOf" : "unknown";
  const auto caller = decode_address(sender, "0x", "zPub");
  const auto target = decode_address(contract, "0x", "contract_");
  // The savepoint covers the EVM too: a charge that cannot be stored undoes the run.
  auto sp = detail::open_savepoint(chain);
  std::optional<std::string> result;
  // Both addresses must decode. One made by deploy_contract ends in an underscore and a nonce, so
  // it never does, and the registry answers for it.
  if (caller && target) result = run_on_evm(chain, *caller, *target, method);
  if (!result) {
    const ContractRegistry& registry = registry_of(chain);
    auto it = registry.contracts.find(contract);
    if (it == registry.contracts.end()) {
      // Error exits before the charge must close the savepoint themselves. A call refused here
      // costs no gas.
      detail::rollback(chain, sp);
      return ztypes::err("Contract call failed: Contract not found");
    }
    if (method != "balanceOf") {
      detail::rollback(chain, sp);
      return ztypes::err(fmt::format("Contract call failed: Method '{}' not found in contract", method));
    }
    // The answer comes from the one slot named balance, whoever asks; a contract without it reads
    // as 0.
    auto slot = it->second.storage.find("balance");
    result = slot == it->second.storage.end() ? std::string("0") : slot->second;
  }
  if (auto charged = charge_gas(chain, sender, charge, sp, {}); !charged.ok()) return std::move(charged).take_error();
  return std::move(*result);
}

}  // namespace zchain
