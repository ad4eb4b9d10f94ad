#pragma once
// Raw Ethereum transactions (legacy, with or without an EIP-155 chain id;
// EIP-2930 access-list and EIP-1559 fee-market envelopes): decoding, the
// signer, and the native transfer they stand for. A transfer made from one
// carries "zSigRLP" + the hex of the raw bytes as its signature, so anyone
// holding the block can check it again.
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

struct AccessListItem {
  Bytes address;                   // 20 bytes
  std::vector<Bytes> storage_keys;  // 32 bytes each
  bool operator==(const AccessListItem&) const = default;
};

struct RawEthTx {
  std::uint8_t type = 0;  // 0 legacy, 1 access list (EIP-2930), 2 fee market (EIP-1559)
  std::uint64_t chain_id = 0;  // typed transactions: the chain id they were signed for
  std::uint64_t nonce = 0;
  ztypes::Amount gas_price = 0;  // legacy and type 1
  ztypes::Amount max_priority_fee_per_gas = 0;  // type 2
  ztypes::Amount max_fee_per_gas = 0;           // type 2
  std::uint64_t gas_limit = 0;
  Bytes to;
  ztypes::Amount value = 0;
  Bytes data;
  std::vector<AccessListItem> access_list;  // typed transactions
  std::uint64_t v = 0;  // legacy: v; typed: the y parity
  Bytes r;
  Bytes s;
  bool operator==(const RawEthTx&) const = default;
};

/// The most the transaction offers per gas: the gas price, or the max fee of type 2.
ztypes::Amount fee_cap(const RawEthTx& tx);
/// The price per gas it pays when the base fee is `base_fee` (at least the base fee
/// when the cap allows): the gas price, or min(max fee, base fee + priority fee).
ztypes::Amount effective_gas_price(const RawEthTx& tx, ztypes::Amount base_fee);
/// Gas it pays before any code runs (data, creation, access list).
std::uint64_t intrinsic_gas(const RawEthTx& tx);

/// A raw transaction whose signature is proven, with what it stands for.
struct SignedRawTx {
  RawEthTx fields;
  ztypes::Address20 signer{};
  ZTx tx;                  // the native transfer
  ztypes::Digest32 eth_hash{};  // Keccak-256 of the raw bytes as sent
};

/// Hex text with every leading "0x" removed; MalformedInput "Invalid hex encoding".
ztypes::Result<Bytes> decode_raw_hex(std::string_view text);

/// The fields; MalformedInput "RLP decode error: …". A legacy transaction is
/// a list of nine fields whose integers, when wider than their field, keep
/// their low bytes. A typed one is its type byte (1 or 2) and a list of 11 or
/// 12 fields with an access list, whose integers must fit their field. Bytes
/// after the list are refused.
ztypes::Result<RawEthTx> decode_raw_eth_tx(std::span<const std::uint8_t> raw);

/// The canonical bytes of the transaction, signature included.
Bytes encode_raw_eth_tx(const RawEthTx& tx);

/// The payload the wallet signed and the recovery id of its signature: for a
/// legacy transaction v 27/28 or 2·chain_id + 35/36, otherwise "Invalid v
/// value: …"; for a typed one the y parity 0/1 of a transaction signed for
/// `chain_id`, otherwise "Invalid chain id: …" or "Invalid y parity: …".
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
