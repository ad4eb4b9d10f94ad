#pragma once
// Raw Ethereum transactions (legacy, with or without an EIP-155 chain id;
// EIP-2930 access-list and EIP-1559 fee-market envelopes): decoding, the
// signer, and the native transfer they stand for. A transfer made from one
// carries "zSigRLP" + the hex of the raw bytes as its signature, so anyone
// holding the block can check it again.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zcore/ztx/rlp.hpp"
#include "zcore/ztx/ztx.hpp"
#include "ztypes/ecrecover.hpp"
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

/// Recovers the signer of a digest: Ethereum's recovery (ztypes::recover_signer)
/// when empty. The chain takes one from its settings so tests can count where
/// signers are recovered.
using SignerRecovery = std::function<ztypes::Result<ztypes::Address20>(
    const ztypes::Digest32& digest, const ztypes::Scalar32& r, const ztypes::Scalar32& s, int recovery_id)>;

class SignedRawTx;
ztypes::Result<SignedRawTx> read_raw_eth_tx(std::span<const std::uint8_t> raw, std::uint64_t chain_id);
ztypes::Result<SignedRawTx> prove_raw_eth_transfer(const ZTx& tx, const SignerRecovery& recover);

/// A wallet transaction decoded once, with its signer recovered: the fields,
/// the signer, the native transfer it stands for and its Ethereum hash. Only
/// the two readers below make one, so holding one means its bytes were read
/// and its signature proven; it travels beside the transfer instead of the
/// transfer's signature text being read again.
class SignedRawTx {
 public:
  const RawEthTx& fields() const { return fields_; }
  const ztypes::Address20& signer() const { return signer_; }
  /// The native transfer: its signature is "zSigRLP" + the hex of the raw bytes.
  const ZTx& tx() const { return tx_; }
  /// Keccak-256 of the raw bytes as sent.
  const ztypes::Digest32& eth_hash() const { return eth_hash_; }
  /// The chain id the signature commits to; none for a legacy v of 27 or 28.
  const std::optional<std::uint64_t>& signed_chain_id() const { return signed_chain_id_; }
  /// True when the signature holds on the chain `chain_id`.
  bool signed_for(std::uint64_t chain_id) const { return !signed_chain_id_ || *signed_chain_id_ == chain_id; }

 private:
  friend ztypes::Result<SignedRawTx> read_raw_eth_tx(std::span<const std::uint8_t> raw, std::uint64_t chain_id);
  friend ztypes::Result<SignedRawTx> prove_raw_eth_transfer(const ZTx& tx, const SignerRecovery& recover);
  SignedRawTx() = default;

  RawEthTx fields_;
  ztypes::Address20 signer_{};
  ZTx tx_;
  ztypes::Digest32 eth_hash_{};
  std::optional<std::uint64_t> signed_chain_id_;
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

/// At the door: decodes, checks the `to` length (MalformedInput "Invalid
/// params: 'to' must be 20 bytes") and recovers the signer of a transaction
/// signed for `chain_id` (refusals begin "Signature recovery failed: "; s
/// above n/2 is one of them).
ztypes::Result<SignedRawTx> read_raw_eth_tx(std::span<const std::uint8_t> raw, std::uint64_t chain_id);

/// True when the transfer came by the raw path (its signature is "zSigRLP…").
bool is_raw_eth_transfer(const ZTx& tx);

/// Proves a raw-path transfer found in a block from its raw bytes: they
/// decode, their signer is recovered for the chain id they name, and they
/// give exactly this transfer. Needs no chain, so it runs wherever peer blocks
/// are prepared; the chain then asks `signed_for` its own id. Refusal:
/// "Invalid transaction".
ztypes::Result<SignedRawTx> prove_raw_eth_transfer(const ZTx& tx, const SignerRecovery& recover);

/// "0x" + the Keccak-256 of the raw bytes of a raw-path transfer; none for any
/// other transaction.
std::optional<std::string> raw_eth_hash(const ZTx& tx);

}  // namespace ztx
