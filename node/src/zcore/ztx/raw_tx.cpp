/*
 * Turns raw Ethereum transactions into native transfers and proves such transfers again later.
 * Decoding accepts legacy transactions and types 1 and 2; the signed payload is then rebuilt from
 * the decoded fields, the signer is recovered from its Keccak-256 hash, and native_transfer
 * derives the ZTx. The raw bytes travel in hex inside the transfer's signature, behind
 * kRawSignaturePrefix. read_raw_eth_tx handles incoming bytes for a given chain id, while
 * prove_raw_eth_transfer starts from a ZTx, repeats the derivation and demands an equal result.
 * Both share recover_for and native_transfer, so a change to either function affects both
 * directions.
 */
#include "zcore/ztx/raw_tx.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zcore/chain_settings.hpp"
#include "zcore/eth_gas.hpp"
#include "ztypes/ecrecover.hpp"
#include "ztypes/hex.hpp"

namespace ztx {
namespace {

using ztypes::ErrorCode;

template <class T>
T read_int(std::span<const std::uint8_t> bytes) {
  // Only the low bytes that fit count: the value is taken modulo 2^width.
  T v = 0;
  // A 9-byte input read into 64 bits skips its first byte, so 01 00 00 00 00 00 00 00 05 reads as
  // 5. Empty input reads as 0.
  const std::size_t skip = bytes.size() > sizeof(T) ? bytes.size() - sizeof(T) : 0;
  for (std::size_t i = skip; i < bytes.size(); ++i) v = static_cast<T>((v << 8) | bytes[i]);
  return v;
}

// A typed transaction's integer: it must fit its field (leading zero bytes aside).
template <class T>
std::optional<T> read_fitting_int(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && bytes.front() == 0) bytes = bytes.subspan(1);
  // Checked after the leading zeros are gone, so nine bytes that start with a zero still fit 64
  // bits, and an empty field reads as 0.
  if (bytes.size() > sizeof(T)) return std::nullopt;
  return read_int<T>(bytes);
}

ztypes::Error malformed(std::string_view reason) {
  return ztypes::err(ErrorCode::MalformedInput, fmt::format("RLP decode error: {}", reason));
}

// Each entry has to be a list of exactly two items, a 20-byte address and a list of 32-byte keys.
// One entry of another shape refuses the whole list. An empty list is valid, and so is an address
// without keys.
ztypes::Result<std::vector<AccessListItem>> read_access_list(const RlpItem& item) {
  auto invalid = [] { return malformed("Invalid access list"); };
  if (!item.list) return invalid();
  auto entries = rlp_read_list(item.payload);
  if (!entries) return invalid();
  std::vector<AccessListItem> out;
  out.reserve(entries->size());
  for (const RlpItem& entry : *entries) {
    if (!entry.list) return invalid();
    auto parts = rlp_read_list(entry.payload);
    if (!parts || parts->size() != 2 || (*parts)[0].list || (*parts)[0].payload.size() != 20 || !(*parts)[1].list)
      return invalid();
    auto keys = rlp_read_list((*parts)[1].payload);
    if (!keys) return invalid();
    AccessListItem a;
    a.address.assign((*parts)[0].payload.begin(), (*parts)[0].payload.end());
    a.storage_keys.reserve(keys->size());
    for (const RlpItem& key : *keys) {
      if (key.list || key.payload.size() != 32) return invalid();
      a.storage_keys.emplace_back(key.payload.begin(), key.payload.end());
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Type 1: chainId, nonce, gasPrice, gasLimit, to, value, data, accessList, yParity, r, s.
// Type 2: chainId, nonce, maxPriorityFeePerGas, maxFeePerGas, gasLimit, to, value, data, accessList, yParity, r, s.
ztypes::Result<RawEthTx> decode_typed(std::uint8_t type, std::span<const std::uint8_t> body) {
  auto outer = rlp_read_item(body);
  if (!outer) return malformed(fmt::format("RLP list decode: {}", outer.error()));
  // The second member is the number of bytes the list took up. Anything after it is refused, since
  // the transaction hash is taken over all the raw bytes.
  if (outer->second != body.size()) return malformed("RLP list decode: Trailing bytes after the transaction");
  if (!outer->first.list) return malformed("Expected an RLP list after the transaction type");
  auto items = rlp_read_list(outer->first.payload);
  if (!items) return malformed(fmt::format("RLP list decode: {}", items.error()));
  const std::size_t expected = type == 1 ? 11 : 12;
  if (items->size() != expected) return malformed(fmt::format("Expected {} RLP fields, got {}", expected, items->size()));
  // The access list is followed by the parity, r and s, so it is fourth from the end: field 7 of
  // 11 for type 1, field 8 of 12 for type 2. It is the one field that may be a list.
  const std::size_t access_at = expected - 4;
  for (std::size_t i = 0; i < items->size(); ++i)
    if (i != access_at && (*items)[i].list) return malformed("Nested lists not expected in TX fields");
  const auto field = [&](std::size_t i) { return (*items)[i].payload; };
  // Later fields are addressed relative to this count. The gas limit is at 2 + fees, which is
  // field 3 for type 1 and field 4 for type 2; the recipient, value and data follow it in that
  // order.
  const std::size_t fees = type == 1 ? 1 : 2;  // fee fields after the nonce
  RawEthTx tx;
  tx.type = type;
  auto chain_id = read_fitting_int<std::uint64_t>(field(0));
  auto nonce = read_fitting_int<std::uint64_t>(field(1));
  auto fee_a = read_fitting_int<ztypes::Amount>(field(2));
  // Type 1 has a single fee field, so field 2 is read a second time here and the result goes
  // unused.
  auto fee_b = read_fitting_int<ztypes::Amount>(field(fees == 2 ? 3 : 2));
  auto gas_limit = read_fitting_int<std::uint64_t>(field(2 + fees));
  auto value = read_fitting_int<ztypes::Amount>(field(4 + fees));
  auto parity = read_fitting_int<std::uint64_t>(field(expected - 3));
  if (!chain_id || !nonce || !fee_a || !fee_b || !gas_limit || !value || !parity)
    return malformed("Integer too large for its field");
  tx.chain_id = *chain_id;
  tx.nonce = *nonce;
  if (type == 1) {
    tx.gas_price = *fee_a;
  } else {
    tx.max_priority_fee_per_gas = *fee_a;
    tx.max_fee_per_gas = *fee_b;
  }
  tx.gas_limit = *gas_limit;
  tx.to.assign(field(3 + fees).begin(), field(3 + fees).end());
  tx.value = *value;
  tx.data.assign(field(5 + fees).begin(), field(5 + fees).end());
  auto access_list = read_access_list((*items)[access_at]);
  if (!access_list) return std::move(access_list).take_error();
  tx.access_list = std::move(*access_list);
  tx.v = *parity;
  tx.r.assign(field(expected - 2).begin(), field(expected - 2).end());
  tx.s.assign(field(expected - 1).begin(), field(expected - 1).end());
  return tx;
}

// Must mirror read_access_list item for item and keep the order of entries and keys, because the
// result is part of the signed payload.
Bytes encode_access_list(const std::vector<AccessListItem>& list) {
  std::vector<Bytes> entries;
  entries.reserve(list.size());
  for (const AccessListItem& a : list) {
    std::vector<Bytes> keys;
    keys.reserve(a.storage_keys.size());
    for (const Bytes& key : a.storage_keys) keys.push_back(rlp_encode_bytes(key));
    entries.push_back(rlp_encode_list({rlp_encode_bytes(a.address), rlp_encode_list(keys)}));
  }
  return rlp_encode_list(entries);
}

// The signed fields of a transaction, without its signature.
std::vector<Bytes> unsigned_items(const RawEthTx& tx) {
  if (tx.type == 0)
    return {rlp_encode_u64(tx.nonce), rlp_encode_u128(tx.gas_price), rlp_encode_u64(tx.gas_limit),
            rlp_encode_bytes(tx.to),  rlp_encode_u128(tx.value),     rlp_encode_bytes(tx.data)};
  std::vector<Bytes> items = {rlp_encode_u64(tx.chain_id), rlp_encode_u64(tx.nonce)};
  if (tx.type == 1) {
    items.push_back(rlp_encode_u128(tx.gas_price));
  } else {
    items.push_back(rlp_encode_u128(tx.max_priority_fee_per_gas));
    items.push_back(rlp_encode_u128(tx.max_fee_per_gas));
  }
  for (Bytes item : {rlp_encode_u64(tx.gas_limit), rlp_encode_bytes(tx.to), rlp_encode_u128(tx.value),
                     rlp_encode_bytes(tx.data), encode_access_list(tx.access_list)})
    items.push_back(std::move(item));
  return items;
}

// The type byte in front of a typed transaction's list.
Bytes with_type(std::uint8_t type, Bytes list) {
  // The type byte stands outside the RLP list and is covered by the signature too. A legacy
  // transaction has none and its list is returned unchanged.
  if (type != 0) list.insert(list.begin(), type);
  return list;
}

ztypes::Amount saturating_product(ztypes::Amount a, std::uint64_t b) {
  // Dividing the limit avoids forming a product that could wrap. Since the division rounds down,
  // the test is true exactly when a * b would exceed the limit.
  if (b != 0 && a > ztypes::kAmountMax / b) return ztypes::kAmountMax;
  return a * b;
}

// RLP integers are written without leading zeros, so r or s can arrive with 31 bytes or fewer. A
// 31-byte value lands at offset 1 behind one zero byte. Input longer than 32 bytes is refused and
// leaves the output untouched.
bool right_align(const Bytes& in, ztypes::Scalar32& out) {
  if (in.size() > 32) return false;
  out.fill(0);
  std::copy(in.begin(), in.end(), out.begin() + (32 - in.size()));
  return true;
}

std::string recovery_failed(std::string_view reason) { return fmt::format("Signature recovery failed: {}", reason); }

}  // namespace

// Strips the prefix as often as it is repeated and accepts text without one, so "0x0x02", "0x02"
// and "02" all give the same single byte.
ztypes::Result<Bytes> decode_raw_hex(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  auto bytes = ztypes::hex_decode(text);
  if (!bytes) return ztypes::err(ErrorCode::MalformedInput, "Invalid hex encoding");
  return std::move(*bytes);
}

// Only splits the bytes into fields; no signature is verified here, and the recipient length is
// left to recover_for. Empty input takes the legacy path.
ztypes::Result<RawEthTx> decode_raw_eth_tx(std::span<const std::uint8_t> raw) {
  // A first byte below 0x80 is the type of an envelope (EIP-2718).
  if (!raw.empty() && raw[0] < 0x80) {
    if (raw[0] == 1 || raw[0] == 2) return decode_typed(raw[0], raw.subspan(1));
    return malformed(fmt::format("Transaction type 0x{:02x} not supported", raw[0]));
  }
  auto fields = rlp_read_fields(raw);
  if (!fields)
    return ztypes::err(ErrorCode::MalformedInput, fmt::format("RLP decode error: RLP list decode: {}", fields.error()));
  if (fields->size() != 9)
    return ztypes::err(ErrorCode::MalformedInput,
                       fmt::format("RLP decode error: Expected 9 RLP fields, got {}", fields->size()));
  const auto& f = *fields;
  RawEthTx tx;
  // Legacy integers wider than their field are reduced to their low bytes, unlike those of typed
  // transactions, which are refused.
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

ztypes::Amount fee_cap(const RawEthTx& tx) { return tx.type == 2 ? tx.max_fee_per_gas : tx.gas_price; }

// For type 2 the sender pays the base fee plus the tip, limited by the maximum fee. With a base
// fee of 10 and a tip of 2, a maximum of 20 gives 12 and a maximum of 11 gives 11. A maximum below
// the base fee is returned as it is, so a caller that must refuse such a transaction has to
// compare the two itself.
ztypes::Amount effective_gas_price(const RawEthTx& tx, ztypes::Amount base_fee) {
  if (tx.type != 2) return tx.gas_price;
  // The sum is tested by subtraction first, because adding a huge tip to the base fee would wrap
  // to a small price.
  const ztypes::Amount offered =
      ztypes::kAmountMax - base_fee < tx.max_priority_fee_per_gas ? ztypes::kAmountMax : base_fee + tx.max_priority_fee_per_gas;
  return std::min(tx.max_fee_per_gas, offered);
}

// Adds up the keys of all entries, so an address listed twice counts twice. An empty recipient
// tells the gas rule that the transaction creates a contract.
std::uint64_t intrinsic_gas(const RawEthTx& tx) {
  std::uint64_t keys = 0;
  for (const AccessListItem& a : tx.access_list) keys += a.storage_keys.size();
  return zcore::intrinsic_gas(tx.to.empty(), tx.data, tx.access_list.size(), keys);
}

// The counterpart of decode_raw_eth_tx. Integers are written anew from their values, while r and s
// go out as the bytes that were read, including any leading zeros.
Bytes encode_raw_eth_tx(const RawEthTx& tx) {
  std::vector<Bytes> items = unsigned_items(tx);
  items.push_back(rlp_encode_u64(tx.v));
  items.push_back(rlp_encode_bytes(tx.r));
  items.push_back(rlp_encode_bytes(tx.s));
  return with_type(tx.type, rlp_encode_list(items));
}

namespace {

// The chain id a signature names: 2·id + 35/36 in a legacy v, the field of a
// typed transaction; none for a legacy v of 27 or 28, valid on every chain.
ztypes::Result<std::optional<std::uint64_t>> named_chain_id(const RawEthTx& tx) {
  if (tx.type != 0) return std::optional<std::uint64_t>(tx.chain_id);
  if (tx.v == 27 || tx.v == 28) return std::optional<std::uint64_t>();
  // A legacy v from 35 up carries the chain id: 37 and 38 both give 1, and 35 and 36 give 0. Chain
  // id 0 is still a named id, which is why the result is an optional rather than a plain number.
  if (tx.v < 35) return ztypes::err(fmt::format("Invalid v value: {}", tx.v));
  return std::optional<std::uint64_t>((tx.v - 35) / 2);
}

// What the recovery proved, before it is put together with the transfer.
struct Recovered {
  ztypes::Address20 signer{};
  std::optional<std::uint64_t> chain_id;
};

// Checks the `to` length, rebuilds the signed payload for `chain_id` (the
// legacy v 27/28 names none) and recovers the signer.
ztypes::Result<Recovered> recover_for(const RawEthTx& fields, std::uint64_t chain_id, bool names_chain,
                                      const SignerRecovery& recover) {
  // Coins sent to a shorter or longer address would reach a key nobody holds.
  if (!fields.to.empty() && fields.to.size() != 20)
    return ztypes::err(ErrorCode::MalformedInput, "Invalid params: 'to' must be 20 bytes");
  // Also checks v or the parity against the chain id, so a transaction signed for another chain
  // stops here before any recovery is tried.
  auto payload = raw_signing_payload(fields, chain_id);
  if (!payload) return ztypes::err(recovery_failed(payload.error()));
  ztypes::Scalar32 r, s;
  if (!right_align(fields.r, r) || !right_align(fields.s, s))
    return ztypes::err(recovery_failed("Invalid signature: r or s is longer than 32 bytes"));
  const ztypes::Digest32 digest = ztypes::keccak_256(payload->first);
  // An empty function object selects the built-in recovery; a caller may pass its own, which gets
  // the same digest, r, s and recovery id.
  auto signer = recover ? recover(digest, r, s, payload->second) : ztypes::recover_signer(digest, r, s, payload->second);
  if (!signer) return ztypes::err(recovery_failed(signer.error()));
  Recovered out{*signer, std::nullopt};
  if (names_chain) out.chain_id = chain_id;
  return out;
}

// The native transfer a proven transaction stands for.
ZTx native_transfer(const RawEthTx& fields, const ztypes::Address20& signer, std::span<const std::uint8_t> raw) {
  ZTx tx;
  tx.sender = ztypes::native_address_text(signer);
  // The receiver stays at its default when the transaction names no recipient, as in a contract
  // creation.
  if (!fields.to.empty()) tx.receiver = "zPub" + ztypes::hex_encode(fields.to);
  tx.amount = fields.value;
  // The most it can pay at the chain's base fee (it pays for the gas it uses).
  tx.fee = saturating_product(effective_gas_price(fields, zcore::kBaseFeePerGas), fields.gas_limit);
  tx.nonce = fields.nonce;
  // Keeping the complete raw transaction here is what lets the signer and the Ethereum hash be
  // worked out again from the ZTx alone.
  tx.signature = std::string(kRawSignaturePrefix) + ztypes::hex_encode(raw);
  tx.data_payload = fields.data;
  return tx;
}

}  // namespace

// Returns the exact bytes that were signed, together with the recovery id, 0 or 1. Typed
// transactions state both the chain id and the parity as fields; for legacy ones both have to be
// read out of v.
ztypes::Result<std::pair<Bytes, int>> raw_signing_payload(const RawEthTx& tx, std::uint64_t chain_id) {
  std::vector<Bytes> items = unsigned_items(tx);
  if (tx.type != 0) {
    if (tx.chain_id != chain_id) return ztypes::err(fmt::format("Invalid chain id: {} (expected {})", tx.chain_id, chain_id));
    if (tx.v > 1) return ztypes::err(fmt::format("Invalid y parity: {}", tx.v));
    return std::pair<Bytes, int>{with_type(tx.type, rlp_encode_list(items)), static_cast<int>(tx.v)};
  }
  // Computed in 128 bits because twice a large chain id can exceed 64. For chain id 1 the base is
  // 37, so v 37 means recovery id 0 and v 38 means 1. The base is at least 35 and cannot collide
  // with 27 or 28.
  const unsigned __int128 eip155_base = static_cast<unsigned __int128>(chain_id) * 2 + 35;
  int recovery_id = 0;
  if (tx.v == 27 || tx.v == 28) {
    recovery_id = static_cast<int>(tx.v - 27);
  } else if (tx.v == eip155_base || tx.v == eip155_base + 1) {
    recovery_id = static_cast<int>(tx.v - static_cast<std::uint64_t>(eip155_base));
    // EIP-155 signs the six legacy fields followed by the chain id and two empty strings. With v
    // 27 or 28 these three are left out, as the signature does not cover a chain.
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
  // A legacy v of 27 or 28 leaves the signed chain id unset in the result, so callers can tell
  // that signature from one bound to this chain.
  const bool names_chain = decoded->type != 0 || (decoded->v != 27 && decoded->v != 28);
  auto recovered = recover_for(*decoded, chain_id, names_chain, {});
  if (!recovered) return std::move(recovered).take_error();
  SignedRawTx out;
  out.signer_ = recovered->signer;
  out.signed_chain_id_ = recovered->chain_id;
  out.eth_hash_ = ztypes::keccak_256(raw);
  out.tx_ = native_transfer(*decoded, recovered->signer, raw);
  // Moved last, because native_transfer above still reads the decoded fields.
  out.fields_ = std::move(*decoded);
  return out;
}

bool is_raw_eth_transfer(const ZTx& tx) { return tx.signature.starts_with(kRawSignaturePrefix); }

// Takes the chain id from the transaction itself, not from the caller, and hands it back in
// signed_chain_id_. All failures give the same error text, so the cause can't be told from the
// result.
ztypes::Result<SignedRawTx> prove_raw_eth_transfer(const ZTx& tx, const SignerRecovery& recover) {
  auto invalid = [] { return ztypes::err("Invalid transaction"); };
  if (!is_raw_eth_transfer(tx)) return invalid();
  auto raw = ztypes::hex_decode(std::string_view(tx.signature).substr(kRawSignaturePrefix.size()));
  if (!raw) return invalid();
  auto decoded = decode_raw_eth_tx(*raw);
  if (!decoded) return invalid();
  auto chain_id = named_chain_id(*decoded);
  if (!chain_id) return invalid();
  auto recovered = recover_for(*decoded, chain_id->value_or(0), chain_id->has_value(), recover);
  if (!recovered) return invalid();
  SignedRawTx out;
  out.tx_ = native_transfer(*decoded, recovered->signer, *raw);
  // The signature covers only the raw bytes, so the sender, amount, fee and other fields of the
  // ZTx prove nothing until they equal those derived from the raw transaction.
  if (!(out.tx_ == tx)) return invalid();
  out.signer_ = recovered->signer;
  out.signed_chain_id_ = recovered->chain_id;
  out.eth_hash_ = ztypes::keccak_256(*raw);
  out.fields_ = std::move(*decoded);
  return out;
}

// Hashes the embedded bytes without decoding them or recovering a signer, so a value here does not
// mean that the transfer is valid. For a typed transaction the hash includes the type byte.
std::optional<std::string> raw_eth_hash(const ZTx& tx) {
  if (!is_raw_eth_transfer(tx)) return std::nullopt;
  auto raw = ztypes::hex_decode(std::string_view(tx.signature).substr(kRawSignaturePrefix.size()));
  if (!raw) return std::nullopt;
  return "0x" + ztypes::hex_encode(ztypes::keccak_256(*raw));
}

}  // namespace ztx
