/*
 * Turns transactions into their binary layout and back, and hashes that layout into an id.
 * Encoding goes through one field writer, so the full encoding and the bytes to be signed differ
 * only in the signature text. The size functions mirror that writer and the decoder reads the same
 * fields in the same order, so a change to the layout has to be made in all three, and it changes
 * ids and signed bytes as well. Decoders share a ByteReader, whose position moves past a field
 * once it is read.
 */
#include "zcore/ztx/ztx_codec.hpp"

#include <algorithm>
#include <cstring>

#include "ztypes/amount_codec.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/utf8.hpp"

namespace ztx {

using ztypes::err;
using ztypes::Result;

namespace {
constexpr const char* kEof = "io error: unexpected end of file";
}  // namespace

// Starts at the highest address so that the first byte ends up lowest: 01 02 followed by six zero
// bytes gives 513. On short input the position does not move.
Result<std::uint64_t> read_u64(ByteReader& r) {
  if (r.remaining() < 8) return err(kEof);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | r.data[r.pos + static_cast<std::size_t>(i)];
  r.pos += 8;
  return v;
}

Result<std::uint32_t> read_u32(ByteReader& r) {
  if (r.remaining() < 4) return err(kEof);
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | r.data[r.pos + static_cast<std::size_t>(i)];
  r.pos += 4;
  return v;
}

// A refused text leaves the position just after its length, not back at the start of the field, so
// a failed reader cannot simply be retried.
Result<std::string> read_text(ByteReader& r) {
  auto len = read_u64(r);
  if (!len) return std::move(len).take_error();
  // Checked against what is left before anything is reserved.
  if (*len > r.remaining()) return err("io error: ");
  std::string_view bytes(reinterpret_cast<const char*>(r.data + r.pos), static_cast<std::size_t>(*len));
  if (auto ok = ztypes::check_utf8(bytes); !ok) return err("string is not valid utf8: " + ok.error());
  r.pos += static_cast<std::size_t>(*len);
  return std::string(bytes);
}

void write_u64(Bytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  out.insert(out.end(), b, b + 8);
}

void write_u32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  out.insert(out.end(), b, b + 4);
}

void write_text(Bytes& out, std::string_view text) {
  write_u64(out, text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

void amount_encoded_size(ztypes::Amount amount, std::size_t& counter) {
  counter += 8 + ztypes::amount_digit_count(amount);
}

// The amount is written as text, so its size varies: 1500 takes an eight-byte length of 4 and then
// four digits.
void encode_amount_binary(ztypes::Amount amount, Bytes& out) {
  char digits[ztypes::kAmountMaxDigits];
  std::size_t n = ztypes::amount_write_digits(amount, digits);
  write_text(out, std::string_view(digits, n));
}

// The 16 is the length prefixes of sender and receiver. A transaction with empty texts, zero
// amounts and no payload takes 16 + 9 + 9 + 8 + 8 + 8 = 58 bytes, the minimum the list decoder
// counts on.
std::size_t tx_encoded_size(const ZTx& tx) {
  std::size_t size = 16 + tx.sender.size() + tx.receiver.size();
  amount_encoded_size(tx.amount, size);
  amount_encoded_size(tx.fee, size);
  return size + 8 + (8 + tx.signature.size()) + (8 + tx.data_payload.size());
}

namespace {

// The signature comes as its own argument so that signing_bytes can leave it empty without copying
// the transaction.
void encode_tx_fields(const ZTx& tx, std::string_view signature, Bytes& out) {
  write_text(out, tx.sender);
  write_text(out, tx.receiver);
  encode_amount_binary(tx.amount, out);
  encode_amount_binary(tx.fee, out);
  write_u64(out, tx.nonce);
  write_text(out, signature);
  write_u64(out, tx.data_payload.size());
  out.insert(out.end(), tx.data_payload.begin(), tx.data_payload.end());
}

}  // namespace

void encode_tx_binary(const ZTx& tx, Bytes& out) { encode_tx_fields(tx, tx.signature, out); }

Bytes encode_tx_to_vec(const ZTx& tx) {
  Bytes out;
  out.reserve(tx_encoded_size(tx));
  encode_tx_binary(tx, out);
  return out;
}

Bytes signing_bytes(const ZTx& tx) {
  Bytes out;
  // Only the signature's characters are taken off; its eight-byte length is still written, as
  // zero.
  out.reserve(tx_encoded_size(tx) - tx.signature.size());
  encode_tx_fields(tx, std::string_view(), out);
  return out;
}

std::size_t tx_list_encoded_size(const std::vector<ZTx>& txs) {
  std::size_t size = 8;
  for (const auto& tx : txs) size += tx_encoded_size(tx);
  return size;
}

void encode_tx_list_binary(const std::vector<ZTx>& txs, Bytes& out) {
  write_u64(out, txs.size());
  for (const auto& tx : txs) encode_tx_binary(tx, out);
}

namespace {

// Two checks apply: the bytes must be a valid text, then that text must parse as an amount. When
// the second fails, the position is already past the text.
Result<ztypes::Amount> read_amount(ByteReader& r) {
  auto text = read_text(r);
  if (!text) return std::move(text).take_error();
  return ztypes::parse_amount_text(*text);
}

}  // namespace

Result<ZTx> decode_tx_binary(ByteReader& r) {
  ZTx tx;
  auto sender = read_text(r);
  if (!sender) return std::move(sender).take_error();
  tx.sender = std::move(*sender);
  auto receiver = read_text(r);
  if (!receiver) return std::move(receiver).take_error();
  tx.receiver = std::move(*receiver);
  auto amount = read_amount(r);
  if (!amount) return std::move(amount).take_error();
  tx.amount = *amount;
  auto fee = read_amount(r);
  if (!fee) return std::move(fee).take_error();
  tx.fee = *fee;
  auto nonce = read_u64(r);
  if (!nonce) return std::move(nonce).take_error();
  tx.nonce = *nonce;
  auto signature = read_text(r);
  if (!signature) return std::move(signature).take_error();
  tx.signature = std::move(*signature);
  auto payload_len = read_u64(r);
  if (!payload_len) return std::move(payload_len).take_error();
  // One byte per element: a count beyond the rest runs out of bytes.
  if (*payload_len > r.remaining()) return err(kEof);
  tx.data_payload.assign(r.data + r.pos, r.data + r.pos + *payload_len);
  r.pos += static_cast<std::size_t>(*payload_len);
  return tx;
}

Result<std::vector<ZTx>> decode_tx_list_binary(ByteReader& r) {
  auto count = read_u64(r);
  if (!count) return std::move(count).take_error();
  std::vector<ZTx> txs;
  if (*count == 0) return txs;
  // Never more than 1 MiB of records up front, nor more than the bytes left
  // could hold (an empty transaction takes 58 bytes).
  constexpr std::uint64_t kReserveCap = kMaxListReserveBytes / sizeof(ZTx);
  constexpr std::uint64_t kMinTxBytes = 58;
  // The count is just a claim until the records decode, so it is only one of three limits. A count
  // of a million with 580 bytes left reserves room for at most 10 records.
  txs.reserve(static_cast<std::size_t>(std::min({*count, kReserveCap, r.remaining() / kMinTxBytes})));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto tx = decode_tx_binary(r);
    if (!tx) return std::move(tx).take_error();
    txs.push_back(std::move(*tx));
  }
  // Bytes after the last record stay unread in the reader; whether they are allowed is for the
  // caller to decide.
  return txs;
}

// As the signature is hashed too, the same transfer under another signature gets another id.
std::string hash_tx(const ZTx& tx) {
  Bytes bytes = encode_tx_to_vec(tx);
  return ztypes::sha3_hex_id(bytes);
}

}  // namespace ztx
