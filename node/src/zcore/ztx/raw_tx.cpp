#include "zcore/ztx/raw_tx.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ztypes/ecrecover.hpp"
#include "ztypes/hex.hpp"

namespace ztx {
namespace {

using ztypes::ErrorCode;

template <class T>
T read_int(std::span<const std::uint8_t> bytes) {
  // Only the low bytes that fit count: the value is taken modulo 2^width.
  T v = 0;
  const std::size_t skip = bytes.size() > sizeof(T) ? bytes.size() - sizeof(T) : 0;
  for (std::size_t i = skip; i < bytes.size(); ++i) v = static_cast<T>((v << 8) | bytes[i]);
  return v;
}

ztypes::Amount saturating_product(ztypes::Amount a, std::uint64_t b) {
  if (b != 0 && a > ztypes::kAmountMax / b) return ztypes::kAmountMax;
  return a * b;
}

bool right_align(const Bytes& in, ztypes::Scalar32& out) {
  if (in.size() > 32) return false;
  out.fill(0);
  std::copy(in.begin(), in.end(), out.begin() + (32 - in.size()));
  return true;
}

std::string recovery_failed(std::string_view reason) { return fmt::format("Signature recovery failed: {}", reason); }

}  // namespace

ztypes::Result<Bytes> decode_raw_hex(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  auto bytes = ztypes::hex_decode(text);
  if (!bytes) return ztypes::err(ErrorCode::MalformedInput, "Invalid hex encoding");
  return std::move(*bytes);
}

ztypes::Result<RawEthTx> decode_raw_eth_tx(std::span<const std::uint8_t> raw) {
  auto fields = rlp_read_fields(raw);
  if (!fields)
    return ztypes::err(ErrorCode::MalformedInput, fmt::format("RLP decode error: RLP list decode: {}", fields.error()));
  if (fields->size() != 9)
    return ztypes::err(ErrorCode::MalformedInput,
                       fmt::format("RLP decode error: Expected 9 RLP fields, got {}", fields->size()));
  const auto& f = *fields;
  RawEthTx tx;
  tx.nonce = read_int<std::uint64_t>(f[0]);
  tx.gas_price = read_int<ztypes::Amount>(f[1]);
  tx.gas_limit = read_int<std::uint64_t>(f[2]);
  tx.to.assign(f[3].begin(), f[3].end());
  tx.value = read_int<ztypes::Amount>(f[4]);
  tx.data.assign(f[5].begin(), f[5].end());
  tx.v = read_int<std::uint64_t>(f[6]);
  tx.r.assign(f[7].begin(), f[7].end());
  tx.s.assign(f[8].begin(), f[8].end());
  return tx;
}

ztypes::Result<std::pair<Bytes, int>> raw_signing_payload(const RawEthTx& tx, std::uint64_t chain_id) {
  std::vector<Bytes> items = {rlp_encode_u64(tx.nonce),  rlp_encode_u128(tx.gas_price), rlp_encode_u64(tx.gas_limit),
                              rlp_encode_bytes(tx.to),    rlp_encode_u128(tx.value),     rlp_encode_bytes(tx.data)};
  const unsigned __int128 eip155_base = static_cast<unsigned __int128>(chain_id) * 2 + 35;
  int recovery_id = 0;
  if (tx.v == 27 || tx.v == 28) {
    recovery_id = static_cast<int>(tx.v - 27);
  } else if (tx.v == eip155_base || tx.v == eip155_base + 1) {
    recovery_id = static_cast<int>(tx.v - static_cast<std::uint64_t>(eip155_base));
    items.push_back(rlp_encode_u64(chain_id));
    items.push_back(rlp_encode_bytes({}));
    items.push_back(rlp_encode_bytes({}));
  } else {
    return ztypes::err(fmt::format("Invalid v value: {} (expected {} or {} for EIP-155, or 27/28 legacy)", tx.v,
                                   static_cast<std::uint64_t>(eip155_base), static_cast<std::uint64_t>(eip155_base + 1)));
  }
  return std::pair<Bytes, int>{rlp_encode_list(items), recovery_id};
}

ztypes::Result<SignedRawTx> read_raw_eth_tx(std::span<const std::uint8_t> raw, std::uint64_t chain_id) {
  auto decoded = decode_raw_eth_tx(raw);
  if (!decoded) return std::move(decoded).take_error();
  RawEthTx& fields = *decoded;
  // Coins sent to a shorter or longer address would reach a key nobody holds.
  if (!fields.to.empty() && fields.to.size() != 20)
    return ztypes::err(ErrorCode::MalformedInput, "Invalid params: 'to' must be 20 bytes");

  auto payload = raw_signing_payload(fields, chain_id);
  if (!payload) return ztypes::err(recovery_failed(payload.error()));
  ztypes::Scalar32 r, s;
  if (!right_align(fields.r, r) || !right_align(fields.s, s))
    return ztypes::err(recovery_failed("Invalid signature: r or s is longer than 32 bytes"));
  const ztypes::Digest32 digest = ztypes::keccak_256(payload->first);
  auto signer = ztypes::recover_signer(digest, r, s, payload->second);
  if (!signer) return ztypes::err(recovery_failed(signer.error()));

  SignedRawTx out;
  out.signer = *signer;
  out.eth_hash = ztypes::keccak_256(raw);
  ZTx& tx = out.tx;
  tx.sender = ztypes::native_address_text(*signer);
  if (!fields.to.empty()) tx.receiver = "zPub" + ztypes::hex_encode(fields.to);
  tx.amount = fields.value;
  tx.fee = saturating_product(fields.gas_price, fields.gas_limit);
  tx.nonce = fields.nonce;
  tx.signature = std::string(kRawSignaturePrefix) + ztypes::hex_encode(raw);
  tx.data_payload = fields.data;
  out.fields = std::move(fields);
  return out;
}

bool is_raw_eth_transfer(const ZTx& tx) { return tx.signature.starts_with(kRawSignaturePrefix); }

ztypes::Result<SignedRawTx> verify_raw_eth_transfer(const ZTx& tx, std::uint64_t chain_id) {
  if (!is_raw_eth_transfer(tx)) return ztypes::err("Invalid transaction");
  auto raw = ztypes::hex_decode(std::string_view(tx.signature).substr(kRawSignaturePrefix.size()));
  if (!raw) return ztypes::err("Invalid transaction");
  auto signed_tx = read_raw_eth_tx(*raw, chain_id);
  if (!signed_tx || !(signed_tx->tx == tx)) return ztypes::err("Invalid transaction");
  return std::move(*signed_tx);
}

std::optional<std::string> raw_eth_hash(const ZTx& tx) {
  if (!is_raw_eth_transfer(tx)) return std::nullopt;
  auto raw = ztypes::hex_decode(std::string_view(tx.signature).substr(kRawSignaturePrefix.size()));
  if (!raw) return std::nullopt;
  return "0x" + ztypes::hex_encode(ztypes::keccak_256(*raw));
}

}  // namespace ztx
