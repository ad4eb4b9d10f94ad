/*
 * Supplies engine tests with accounts held in a map and with lookups over what a run reports. A
 * test fills the map, hands the MemoryState to a run as its StateView, then reads the TxResult
 * through find_account and slot_value. The view's methods are const and only look accounts up, so
 * changes made by a run show in the result and not in the map.
 */
#pragma once
// A small in-memory world for engine tests.
#include <map>
#include <string>
#include <string_view>

#include "zcore/zvm/engine/evm.hpp"

namespace zvm::testing {

inline Bytes hex(std::string_view text) {
  // OR with 0x20 folds upper case into lower: 'C' becomes 0x63, less 0x61, plus 10, giving 12.
  // Characters are not checked.
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  return out;
}

inline Address address(std::uint8_t last, std::uint8_t first = 0) {
  Address a{};
  a[0] = first;
  a[19] = last;
  return a;
}

struct MemoryAccount {
  uint256 balance;
  std::uint64_t nonce = 0;
  Bytes code;
  std::map<uint256, uint256> storage;
};

class MemoryState : public StateView {
 public:
  std::map<Address, MemoryAccount> accounts;

  std::optional<AccountInfo> account(const Address& a) const override {
    auto it = accounts.find(a);
    if (it == accounts.end()) return std::nullopt;
    AccountInfo info;
    info.balance = it->second.balance;
    info.nonce = it->second.nonce;
    info.code = make_code(it->second.code);
    info.has_storage = !it->second.storage.empty();
    return info;
  }
  uint256 storage(const Address& a, const uint256& slot) const override {
    auto it = accounts.find(a);
    if (it == accounts.end()) return {};
    auto s = it->second.storage.find(slot);
    return s == it->second.storage.end() ? uint256{} : s->second;
  }
};

inline const AccountState* find_account(const TxResult& r, const Address& a) {
  for (const AccountState& s : r.accounts)
    if (s.address == a) return &s;
  return nullptr;
}

// Zero means either a slot that is not listed or one whose present value is zero.
inline uint256 slot_value(const AccountState& a, const uint256& slot) {
  for (const SlotState& s : a.slots)
    if (s.slot == slot) return s.present;
  return {};
}

inline BlockEnv test_block() {
  BlockEnv b;
  b.number = 1;
  b.timestamp = 1000;
  b.coinbase = address(0xcb, 0xcb);
  b.gas_limit = uint256(1ULL << 50);
  b.base_fee = uint256(10);
  return b;
}

}  // namespace zvm::testing
