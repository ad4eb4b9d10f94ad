#pragma once
// Protocol numbers the chain and the EVM must agree on: every node of the
// network applies them alike, so each is written here once and the others
// are derived from it.
#include <cstddef>
#include <cstdint>

namespace zcore {

/// One gwei in wei.
inline constexpr std::uint64_t kGwei = 1'000'000'000;

/// Every block advertises this gas limit and base fee per gas; a transaction
/// may use no more gas nor offer less per gas.
inline constexpr std::uint64_t kBlockGasLimit = 30'000'000;
inline constexpr std::uint64_t kBaseFeePerGas = 1 * kGwei;
/// The gas a native transfer to an address that holds code gives that code.
/// A native transfer carries no gas limit of its own, and a refused run costs
/// its sender nothing, so the bound stays well below the block's.
inline constexpr std::uint64_t kNativePaymentGasLimit = 1'000'000;
static_assert(kNativePaymentGasLimit < kBlockGasLimit);

/// The largest deployed code, and the largest init code: twice that.
inline constexpr std::size_t kMaxCodeSize = 24'576;
inline constexpr std::size_t kMaxInitCodeSize = 2 * kMaxCodeSize;

/// Intrinsic gas: every transaction, a creation on top, each data byte, each
/// access-list address and storage key.
inline constexpr std::uint64_t kTxBaseGas = 21'000;
inline constexpr std::uint64_t kTxCreateGas = 32'000;
inline constexpr std::uint64_t kInitCodeWordGas = 2;
inline constexpr std::uint64_t kTxDataZeroGas = 4;
inline constexpr std::uint64_t kTxDataNonZeroGas = 16;
inline constexpr std::uint64_t kAccessListAddressGas = 2'400;
inline constexpr std::uint64_t kAccessListStorageKeyGas = 1'900;

}  // namespace zcore
