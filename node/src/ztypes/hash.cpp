/*
 * Computes digests over raw bytes and builds id texts from them. The string_view overloads view
 * their characters as bytes, so the same content gives the same digest in either form. An id is
 * the SHA3-256 digest passed through id_from_digest, which callers holding a digest can use
 * directly.
 */
#include "ztypes/hash.hpp"

#include <cryptopp/sha.h>

#include "ztypes/hex.hpp"
#include "ztypes/keccak.hpp"

namespace ztypes {
namespace {

// H must have a 32-byte digest, because CalculateDigest writes its full digest size into out. Each
// call has its own hasher, so no state is shared.
template <class H>
Digest32 digest_of(const std::uint8_t* data, std::size_t size) {
  H h;
  Digest32 out;
  h.CalculateDigest(out.data(), data, size);
  return out;
}

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

Digest32 sha3_256(std::span<const std::uint8_t> b) {
  Digest32 out;
  sha3_256_into(b.data(), b.size(), out.data());
  return out;
}
Digest32 sha3_256(std::string_view b) { return sha3_256(std::span<const std::uint8_t>(bytes_of(b), b.size())); }
Digest32 keccak_256(std::span<const std::uint8_t> b) {
  Digest32 out;
  keccak256_into(b.data(), b.size(), out.data());
  return out;
}
Digest32 keccak_256(std::string_view b) { return keccak_256(std::span<const std::uint8_t>(bytes_of(b), b.size())); }
Digest32 sha256(std::span<const std::uint8_t> b) { return digest_of<CryptoPP::SHA256>(b.data(), b.size()); }
Digest32 sha256(std::string_view b) { return digest_of<CryptoPP::SHA256>(bytes_of(b), b.size()); }

std::string id_from_digest(const Digest32& digest) {
  std::string out;
  // 3 + 64 characters: reserving first lets the append run without another allocation.
  out.reserve(kIdLength);
  out = "zTx";
  hex_append(out, digest);
  return out;
}

std::string sha3_hex_id(std::span<const std::uint8_t> bytes) { return id_from_digest(sha3_256(bytes)); }
std::string sha3_hex_id(std::string_view bytes) { return id_from_digest(sha3_256(bytes)); }

}  // namespace ztypes
