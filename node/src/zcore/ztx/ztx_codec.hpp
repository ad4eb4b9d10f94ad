#pragma once
// Canonical binary encoding of transactions: little-endian fixed-width
// integers, texts and byte lists behind a u64 length, amounts as decimal text.
// The same bytes are hashed for ids and sent to peers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zcore/ztx/ztx.hpp"
#include "ztypes/amount.hpp"
#include "ztypes/result.hpp"

namespace ztx {

using Bytes = std::vector<std::uint8_t>;

/// Most bytes a decoder reserves up front for a list; it grows past that only
/// as elements actually decode.
inline constexpr std::size_t kMaxListReserveBytes = 1'048'576;

/// The unread rest of a byte slice. Decoders advance `pos` as they read.
struct ByteReader {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;

  ByteReader() = default;
  ByteReader(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
  explicit ByteReader(const Bytes& b) : data(b.data()), size(b.size()) {}
  explicit ByteReader(std::string_view s)
      : data(reinterpret_cast<const std::uint8_t*>(s.data())), size(s.size()) {}
  std::size_t remaining() const { return size - pos; }
};

// Field readers, shared with the block decoder. Error texts: "io error:
// unexpected end of file" for a short fixed field, count or payload;
// "io error: " for a text longer than the rest; "string is not valid utf8: "
// and the UTF-8 error.
ztypes::Result<std::uint64_t> read_u64(ByteReader& r);
ztypes::Result<std::uint32_t> read_u32(ByteReader& r);
ztypes::Result<std::string> read_text(ByteReader& r);

void write_u64(Bytes& out, std::uint64_t v);
void write_u32(Bytes& out, std::uint32_t v);
/// Length as u64, then the bytes.
void write_text(Bytes& out, std::string_view text);

/// Adds 8 plus the number of decimal digits of the amount to counter.
void amount_encoded_size(ztypes::Amount amount, std::size_t& counter);

/// Appends the amount text (length, then digits).
void encode_amount_binary(ztypes::Amount amount, Bytes& out);

/// Exact encoded size of one transaction.
std::size_t tx_encoded_size(const ZTx& tx);

/// Appends the layout of one transaction. Never fails.
void encode_tx_binary(const ZTx& tx, Bytes& out);

/// A new buffer holding exactly the encoding of one transaction (size pass,
/// one reservation).
Bytes encode_tx_to_vec(const ZTx& tx);

/// The bytes a transaction's signature covers: its encoding with an empty signature.
Bytes signing_bytes(const ZTx& tx);

/// Exact size of a transaction list: count then each transaction.
std::size_t tx_list_encoded_size(const std::vector<ZTx>& txs);

/// Appends a transaction count as u64 and each transaction.
void encode_tx_list_binary(const std::vector<ZTx>& txs, Bytes& out);

/// Reads one transaction.
ztypes::Result<ZTx> decode_tx_binary(ByteReader& r);

/// Reads a transaction count and that many transactions; stops at the first
/// error. Never reserves for more than kMaxListReserveBytes worth up front.
ztypes::Result<std::vector<ZTx>> decode_tx_list_binary(ByteReader& r);

/// The id of a transaction: sha3_hex_id over its whole encoding, signature
/// included.
std::string hash_tx(const ZTx& tx);

}  // namespace ztx
