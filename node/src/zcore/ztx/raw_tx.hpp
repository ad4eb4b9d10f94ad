#pragma once
// Raw Ethereum transactions (legacy form, with or without an EIP-155 chain
// id): decoding, the signer, and the native transfer they stand for. A
// transfer made from one carries "zSigRLP" + the hex of the raw bytes as its
// signature, so anyone holding the block can check it again.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zcore/ztx/rlp.hpp"
#include "zcore/ztx/ztx.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/result.hpp"
#include "ztypes/zsign.hpp"

namespace ztx {

inline constexpr std::string_view kRawSignaturePrefix = "zSigRLP";

struct RawEthTx {
  std::uint64_t nonce = 0;
  ztypes::Amount gas_price = 0;
  std::uint64_t gas_limit = 0;
  Bytes to;
  ztypes::Amount value = 0;
  Bytes data;
  std::uint64_t v = 0;
  Bytes r;
  Bytes s;
};

/// A raw transaction whose signature is proven, with what it stands for.
struct SignedRawTx {
  RawEthTx fields;
  ztypes::Address20 signer{};
  ZTx tx;                  // the native transfer
  ztypes::Digest32 eth_hash{};  // Keccak-256 of the raw bytes as sent
};

/// Hex text with every leading "0x" removed; MalformedInput "Invalid hex encoding".
ztypes::Result<Bytes> decode_raw_hex(std::string_view text);

/// The nine fields; MalformedInput "RLP decode error: …". Integers wider
/// than their field keep their low bytes.
ztypes::Result<RawEthTx> decode_raw_eth_tx(std::span<const std::uint8_t> raw);

/// The payload the wallet signed and the recovery id its `v` gives, for v 27/28
/// or 2·chain_id + 35/36; otherwise "Invalid v value: …".
ztypes::Result<std::pair<Bytes, int>> raw_signing_payload(const RawEthTx& tx, std::uint64_t chain_id);

/// Decodes, checks the `to` length (MalformedInput "Invalid params: 'to' must
/// be 20 bytes") and recovers the signer (refusals begin "Signature recovery
/// failed: "; s above n/2 is one of them).
ztypes::Result<SignedRawTx> read_raw_eth_tx(std::span<const std::uint8_t> raw, std::uint64_t chain_id);

/// True when the transfer came by the raw path (its signature is "zSigRLP…").
bool is_raw_eth_transfer(const ZTx& tx);

/// Checks a raw-path transfer found in a block: its raw bytes decode, prove
/// the signer, and give exactly this transfer. Refusal: "Invalid transaction".
ztypes::Result<SignedRawTx> verify_raw_eth_transfer(const ZTx& tx, std::uint64_t chain_id);

/// "0x" + the Keccak-256 of the raw bytes of a raw-path transfer; none for any
/// other transaction.
std::optional<std::string> raw_eth_hash(const ZTx& tx);

}  // namespace ztx
