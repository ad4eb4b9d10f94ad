#pragma once
// Ethereum's signer recovery: the address whose key made an (r, s) signature
// with a given recovery id over a 32-byte digest.
#include <array>
#include <cstdint>

#include "ztypes/hash.hpp"
#include "ztypes/result.hpp"
#include "ztypes/zsign.hpp"

namespace ztypes {

using Scalar32 = std::array<std::uint8_t, 32>;

/// The signer's address (last 20 bytes of Keccak-256 over X and Y). Fails with
/// "Invalid signature: {reason}" when r or s is 0, not below the group order,
/// or s is above n/2 (the high-s twin of a signature is refused so that one
/// signature has one spelling), and "ecrecover failed: {reason}" when no key
/// can be derived. `recovery_id` is 0 or 1.
Result<Address20> recover_signer(const Digest32& digest, const Scalar32& r, const Scalar32& s, int recovery_id);

}  // namespace ztypes
