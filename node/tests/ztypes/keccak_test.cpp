// Our Keccak-256 and SHA3-256 against published digests and against the library's at
// every block edge.
#include <cryptopp/keccak.h>
#include <cryptopp/sha3.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/keccak.hpp"

namespace ztypes {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Keccak, PublishedDigests) {
  struct Case {
    std::string text;
    std::string digest;
  };
  const Case cases[] = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      {"The quick brown fox jumps over the lazy dog",
       "4d741b6f1eb29cb2a9b9911c82f56fa8d73b04959d3d9d222895df6c0b28aa15"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(keccak_256(bytes_of(c.text))), c.digest) << c.text;
}

TEST(Sha3, PublishedDigests) {
  EXPECT_EQ(hex_encode(sha3_256(std::string_view(""))),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(hex_encode(sha3_256(std::string_view("abc"))),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

// The padding and block loop break at multiples of the 136-byte rate: lengths on either
// side of one and two blocks, and a long run, each from an odd start address, against the
// library's digests of both paddings.
TEST(Keccak, MatchesLibraryAcrossBlockEdges) {
  std::vector<std::uint8_t> data(100001 + 1);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  for (const std::size_t size : {0, 1, 31, 32, 135, 136, 137, 271, 272, 273, 100001}) {
    const std::span<const std::uint8_t> input(data.data() + 1, size);
    std::array<std::uint8_t, 32> expected;
    CryptoPP::Keccak_256().CalculateDigest(expected.data(), input.data(), input.size());
    EXPECT_EQ(keccak_256(input), expected) << "size " << size;
    CryptoPP::SHA3_256().CalculateDigest(expected.data(), input.data(), input.size());
    EXPECT_EQ(sha3_256(input), expected) << "size " << size;
  }
}

TEST(Keccak, PermutationOfZeroState) {
  // First lanes of Keccak-f[1600] applied once and twice to the all-zero state.
  std::uint64_t lanes[25] = {};
  keccak_f1600(lanes);
  EXPECT_EQ(lanes[0], 0xf1258f7940e1dde7ULL);
  EXPECT_EQ(lanes[1], 0x84d5ccf933c0478aULL);
  keccak_f1600(lanes);
  EXPECT_EQ(lanes[0], 0x2d5c954df96ecb3cULL);
}

}  // namespace
}  // namespace ztypes
