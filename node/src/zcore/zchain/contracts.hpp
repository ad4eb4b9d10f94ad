#pragma once
// The registry of contracts deployed through the node's contract methods: part
// of the chain record, stored under its own key in the batch of the gas charge
// that pays for each deployment.
#include <string>
#include <string_view>
#include <unordered_map>

namespace zchain {

/// The store key of the registry document: {address: {"code", "storage"}}.
inline constexpr std::string_view kDeployedContractsKey = "state:deployed_contracts";

struct DeployedCode {
  std::string code;
  std::unordered_map<std::string, std::string> storage;
  bool operator==(const DeployedCode&) const = default;
};

/// Read from the store on the first contract operation of the chain. The map
/// is unordered on purpose: the stored document lists entries in its order,
/// as every node written before kept it.
struct ContractRegistry {
  std::unordered_map<std::string, DeployedCode> contracts;
  bool loaded = false;
};

}  // namespace zchain
