// Raw Ethereum transactions from a wallet: the lenient field reader, its
// canonical re-encoding, and the signer. What is read re-encodes to a fixed
// point; a signer is recovered only for s at most n/2, and the high-s twin of
// an accepted transaction is refused.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "zcore/ztx/raw_tx.hpp"
#include "zcore/ztx/rlp.hpp"
#include "ztypes/hex.hpp"

using namespace ztx;

namespace {

constexpr std::uint64_t kChainIds[] = {1383295057, 1383295058, 1};

// secp256k1 group order, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

std::array<std::uint8_t, 32> right_aligned(const Bytes& b) {
  std::array<std::uint8_t, 32> out{};
  std::copy(b.begin(), b.end(), out.begin() + (32 - b.size()));
  return out;
}

// 2·s <= n, i.e. s <= floor(n/2) since n is odd.
bool low_s(const std::array<std::uint8_t, 32>& s) {
  std::array<std::uint8_t, 32> twice{};
  unsigned carry = 0;
  for (int i = 31; i >= 0; --i) {
    const unsigned v = 2u * s[i] + carry;
    twice[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  return carry == 0 && twice <= kOrder;
}

Bytes minus_from_order(const std::array<std::uint8_t, 32>& s) {
  Bytes out(32);
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int v = int{kOrder[i]} - s[i] - borrow;
    borrow = v < 0;
    out[i] = static_cast<std::uint8_t>(v + (borrow ? 256 : 0));
  }
  while (!out.empty() && out.front() == 0) out.erase(out.begin());
  return out;
}

Bytes encode(const RawEthTx& tx) { return encode_raw_eth_tx(tx); }

bool same(const RawEthTx& a, const RawEthTx& b) { return a == b; }

void check_fields(std::span<const std::uint8_t> raw) {
  auto fields = rlp_read_fields(raw);
  if (!fields.ok()) return;
  std::vector<Bytes> items;
  for (auto f : *fields) {
    if (f.data() < raw.data() || f.data() + f.size() > raw.data() + raw.size()) std::abort();
    items.push_back(rlp_encode_bytes(f));
  }
  const Bytes list = rlp_encode_list(items);
  auto again = rlp_read_fields(list);
  if (!again.ok() || again->size() != fields->size()) std::abort();
  for (std::size_t i = 0; i < again->size(); ++i)
    if (!std::ranges::equal((*again)[i], (*fields)[i])) std::abort();
}

void check_transaction(std::span<const std::uint8_t> raw) {
  auto tx = decode_raw_eth_tx(raw);
  if (!tx.ok()) return;
  const Bytes canonical = encode(*tx);
  auto again = decode_raw_eth_tx(canonical);
  if (!again.ok() || !same(*again, *tx) || encode(*again) != canonical) std::abort();

  for (std::uint64_t chain_id : kChainIds) {
    auto read = read_raw_eth_tx(raw, chain_id);
    if (!read.ok()) continue;
    const RawEthTx& f = read->fields();
    if (!same(f, *tx) || f.r.size() > 32 || f.s.size() > 32) std::abort();
    const auto s = right_aligned(f.s);
    if (!low_s(s)) std::abort();
    if (read->tx().sender != ztypes::native_address_text(read->signer())) std::abort();
    if (read->tx().signature != std::string(kRawSignaturePrefix) + ztypes::hex_encode(raw)) std::abort();
    auto verified = prove_raw_eth_transfer(read->tx(), {});
    if (!verified.ok() || !verified->signed_for(chain_id) || verified->signer() != read->signer()) std::abort();
    // The same signature with n - s and the other parity is the malleated twin.
    RawEthTx twin = f;
    twin.s = minus_from_order(s);
    twin.v = f.type != 0 ? f.v ^ 1 : (f.v == 27 || f.v == 28) ? (f.v ^ 27 ^ 28) : (f.v % 2 == 0 ? f.v - 1 : f.v + 1);
    if (read_raw_eth_tx(encode(twin), chain_id).ok() && !twin.s.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> raw(data, size);
  check_fields(raw);
  check_transaction(raw);
  return 0;
}
