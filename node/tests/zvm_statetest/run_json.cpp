// zvm-run: runs messages given as JSON lines on stdin and writes one JSON result line each.
// Used by the differential tests against another EVM implementation.
//
// In:  {"accounts": {"0x…": {"balance": "0x…", "nonce": "0x…", "code": "0x…", "storage": {"0x…": "0x…"}}},
//       "caller": "0x…", "to": "0x…" | null, "value": "0x…", "data": "0x…", "gas": 100000}
// Out: {"status": "success"|"revert"|"halt", "reason": "…", "gas": <execution gas before refund>,
//       "refund": <refund applied>, "output": "0x…", "created": "0x…"|null,
//       "logs": [{"address", "topics", "data"}], "accounts": {"0x…": {balance, nonce, code, storage}}}
// The environment: chain id 1, number 0, timestamp 1, coinbase 0, base fee 0, gas price 0.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "zvm_statetest/statetest.hpp"

namespace {

using nlohmann::json;
using namespace zvm;

// 16 MiB. A longer line is answered with an error result instead of being parsed.
constexpr std::size_t kMaxLine = 16u << 20;

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s = "0x";
  for (const std::uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

Bytes bytes_of(const std::string& text) {
  Bytes out;
  std::size_t start = text.starts_with("0x") ? 2 : 0;
  for (std::size_t i = start; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

Address address_of(const std::string& text) {
  const Bytes b = bytes_of(text);
  Address a{};
  if (b.size() == 20) std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// Takes an unsigned JSON number or a string, so 255 and "0xff" give the same word. Negative
// numbers, fractions and other types throw, which main turns into an error line.
uint256 word_of(const json& j) {
  uint256 v;
  if (j.is_number_unsigned()) return uint256(j.get<std::uint64_t>());
  if (!j.is_string() || !parse_uint256(j.get<std::string>(), v)) throw std::runtime_error("bad number");
  return v;
}

class JsonState : public StateView {
 public:
  statetest::WorldState accounts;
  std::optional<AccountInfo> account(const Address& a) const override {
    auto it = accounts.find(a);
    if (it == accounts.end()) return std::nullopt;
    // The last field tells the engine whether the account holds any storage; it is right only
    // because run_one never stores a zero slot.
    return AccountInfo{it->second.balance, it->second.nonce, make_code(it->second.code), !it->second.storage.empty()};
  }
  uint256 storage(const Address& a, const uint256& slot) const override {
    auto it = accounts.find(a);
    // An unknown account and an unset slot both read as zero.
    if (it == accounts.end()) return {};
    auto s = it->second.storage.find(slot);
    return s == it->second.storage.end() ? uint256{} : s->second;
  }
};

json run_one(const json& in) {
  JsonState state;
  for (const auto& [addr, acc] : in.at("accounts").items()) {
    statetest::PreAccount a;
    a.balance = word_of(acc.value("balance", json("0x0")));
    a.nonce = word_of(acc.value("nonce", json("0x0"))).low();
    a.code = bytes_of(acc.value("code", std::string("0x")));
    const json storage = acc.value("storage", json::object());
    for (const auto& [k, v] : storage.items()) {
      uint256 key;
      parse_uint256(k, key);
      // Zero values are left out, so a slot given as "0x0" is the same as one not given at all.
      if (const uint256 value = word_of(v)) a.storage[key] = value;
    }
    state.accounts[address_of(addr)] = std::move(a);
  }
  BlockEnv block;
  block.number = 0;
  block.timestamp = 1;
  block.gas_limit = uint256::max();
  block.chain_id = 1;
  TxEnv tx;
  tx.caller = address_of(in.at("caller").get<std::string>());
  // "to" must be present, since at() throws without it; null leaves tx.to unset, which makes the
  // transaction a contract creation.
  if (!in.at("to").is_null()) tx.to = address_of(in.at("to").get<std::string>());
  tx.value = word_of(in.value("value", json("0x0")));
  tx.data = bytes_of(in.value("data", std::string("0x")));
  // The charge taken before any code runs. A creation with 33 data bytes starts from 21000 + 32000
  // + 2 * 2 = 53004, and the data 0x00ff then adds 4 + 16 = 20.
  std::uint64_t intrinsic = 21000 + (tx.to ? 0 : 32000 + 2 * ((tx.data.size() + 31) / 32));
  for (const std::uint8_t b : tx.data) intrinsic += b ? 16 : 4;
  // The requested gas is meant for execution alone, so the intrinsic cost goes on top and the code
  // starts with exactly the amount asked for.
  tx.gas_limit = in.at("gas").get<std::uint64_t>() + intrinsic;

  auto r = execute_transaction(block, tx, state);
  json out;
  // A refused transaction reports only a status and a reason, with no gas, logs or accounts.
  if (!r.ok()) {
    out["status"] = "refused";
    out["reason"] = r.error();
    return out;
  }
  out["status"] = r->status == Status::success ? "success" : r->status == Status::revert ? "revert" : "halt";
  out["reason"] = r->halt_reason;
  // gas_used is already net of the refund, so the refund is added back and the intrinsic cost
  // removed: 30000 used with 5000 refunded and 21000 intrinsic gives 14000.
  out["gas"] = r->gas_used + r->gas_refunded - intrinsic;
  out["refund"] = r->gas_refunded;
  out["output"] = hex_of(r->output);
  out["created"] = r->created_address ? json(hex_of(*r->created_address)) : json(nullptr);
  json logs = json::array();
  for (const Log& log : r->logs) {
    json topics = json::array();
    for (const Bytes32& t : log.topics) topics.push_back(hex_of(t));
    logs.push_back({{"address", hex_of(log.address)}, {"topics", topics}, {"data", hex_of(log.data)}});
  }
  out["logs"] = logs;
  // The engine reads the state through a const view and returns its changes in the result, so they
  // are applied to a copy here. Untouched accounts are printed as well.
  statetest::WorldState post = state.accounts;
  statetest::apply_result(post, *r);
  json accounts = json::object();
  for (const auto& [addr, acc] : post) {
    json storage = json::object();
    for (const auto& [k, v] : acc.storage) storage[to_hex(k)] = to_hex(v);
    // The nonce is written as a plain number, unlike the hex balance; word_of accepts either form
    // on input.
    accounts[hex_of(addr)] = {{"balance", to_hex(acc.balance)},
                              {"nonce", acc.nonce},
                              {"code", hex_of(acc.code)},
                              {"storage", storage}};
  }
  out["accounts"] = accounts;
  return out;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.size() > kMaxLine) {
      std::cout << json{{"status", "error"}, {"reason", "line too long"}}.dump() << "\n";
      continue;
    }
    if (line.empty()) continue;
    // A bad line costs one error result and the loop goes on, so answers stay in step with the
    // non-empty input lines.
    try {
      std::cout << run_one(json::parse(line)).dump() << "\n";
    } catch (const std::exception& e) {
      std::cout << json{{"status", "error"}, {"reason", e.what()}}.dump() << "\n";
    }
    // Pushes the result out at once, so a caller that waits for it before sending its next line
    // does not hang.
    std::cout.flush();
  }
  return 0;
}
