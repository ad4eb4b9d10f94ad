#pragma once
// The exchange's arithmetic written once in arbitrary precision: the router
// tests and the differential run compare the contracts against it.
#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "zcore/zvm/amm_router.hpp"

namespace zvm::test {

using boost::multiprecision::cpp_int;

inline cpp_int big(const Word& w) {
  cpp_int v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 64) | cpp_int(w.w[i]);
  return v;
}

inline Word word_of(const cpp_int& v) {
  Word w;
  for (int i = 0; i < 4; ++i) w.w[i] = static_cast<std::uint64_t>((v >> (64 * i)) & cpp_int(~std::uint64_t{0}));
  return w;
}

/// What `in` buys against reserves (`rin`, `rout`) less the 0.3 % fee, or the refusal text.
inline std::optional<std::string> reference_amount_out(const cpp_int& in, const cpp_int& rin, const cpp_int& rout,
                                                       cpp_int& out) {
  if (in == 0) return "AMM: insufficient input amount";
  if (rin == 0 || rout == 0) return "AMM: insufficient liquidity";
  const cpp_int fee = in * 997;
  out = fee * rout / (rin * 1000 + fee);
  return std::nullopt;
}

/// Shares minted for (a, b) into a pool holding (ra, rb) under `supply`
/// shares: the root of the product for the first, else the smaller side's share.
inline cpp_int reference_shares(const cpp_int& a, const cpp_int& b, const cpp_int& ra, const cpp_int& rb,
                                const cpp_int& supply) {
  if (supply == 0) return boost::multiprecision::sqrt(a * b);
  if (ra == 0 || rb == 0) return 0;
  return std::min(a * supply / ra, b * supply / rb);
}

}  // namespace zvm::test
