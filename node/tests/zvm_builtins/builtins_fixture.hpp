#pragma once
// Call data builders and a whole-state fingerprint for the built-in contract tests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/evm_fingerprint.hpp"
#include "zcore/zvm/amm_router.hpp"
#include "zcore/zvm/evm_builtins.hpp"
#include "zcore/zvm/evm_snapshot.hpp"
#include "zcore/zvm/token_ledger.hpp"
#include "ztypes/hex.hpp"

namespace zvm::test {

inline Address addr(std::uint8_t last, std::uint8_t first = 0xaa) {
  Address a{};
  a[0] = first;
  a[19] = last;
  return a;
}

/// One argument word.
struct Arg {
  Bytes bytes;
  Arg(const Word& w) : bytes(word_bytes(w)) {}                   // NOLINT
  Arg(std::uint64_t v) : bytes(word_bytes(Word(v))) {}           // NOLINT
  Arg(int v) : bytes(word_bytes(Word(static_cast<std::uint64_t>(v)))) {}  // NOLINT
  Arg(const Address& a) : bytes(address_word(a)) {}              // NOLINT
};

inline Bytes calldata(std::uint32_t selector, std::initializer_list<Arg> args = {}) {
  Bytes out{static_cast<std::uint8_t>(selector >> 24), static_cast<std::uint8_t>(selector >> 16),
            static_cast<std::uint8_t>(selector >> 8), static_cast<std::uint8_t>(selector)};
  for (const Arg& a : args) out.insert(out.end(), a.bytes.begin(), a.bytes.end());
  return out;
}

/// Call data with an address list appended at the end and its offset in word `path_word`.
inline Bytes with_path(std::uint32_t selector, std::vector<Arg> args, std::size_t path_word,
                       const std::vector<Address>& path) {
  args[path_word] = Arg(static_cast<std::uint64_t>(32 * args.size()));
  Bytes out = calldata(selector);
  for (const Arg& a : args) out.insert(out.end(), a.bytes.begin(), a.bytes.end());
  const Bytes count = word_bytes(Word(static_cast<std::uint64_t>(path.size())));
  out.insert(out.end(), count.begin(), count.end());
  for (const Address& p : path) {
    const Bytes w = address_word(p);
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

/// A call answered by the built-in contract at `in.target` alone, as the
/// transaction door dispatches it (ledgers only: no fee, no coins moved).
inline ztypes::Result<EvmOutcome> call_builtin(EvmState& s, const EvmTxInput& in) {
  const Address& to = *in.target;
  auto entry = to == WZANVO_CONTRACT ? &call_wzanvo : to == AMM_ROUTER_CONTRACT ? &call_amm_router : &call_zwbtc;
  return entry(s, in.caller, in.data, in.value);
}

inline Word word_at(const Bytes& out, std::size_t i) { return from_be32(out.data() + 32 * i); }

inline std::vector<Word> words_of(const Bytes& out) {
  std::vector<Word> w;
  for (std::size_t i = 0; i + 32 <= out.size(); i += 32) w.push_back(from_be32(out.data() + i));
  return w;
}

using ztest::fingerprint;

inline Word pow2(unsigned bits) { return shl(Word(1), bits); }

}  // namespace zvm::test
