// The RLP encoders against ethers' encodeRlp on random values of every size.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "zcore/ztx/rlp.hpp"
#include "ztypes/hex.hpp"
#include "support/prerequisite.hpp"

namespace {

// Needed because std::stoull ends at 64 bits. Expects plain digits of a value below 2^128; a
// larger one would wrap.
unsigned __int128 parse_u128(const std::string& digits) {
  unsigned __int128 v = 0;
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// A dash stands for no bytes. The fields are split on whitespace, so an empty one would vanish and
// shift the next into its place.
ztx::Bytes unhex(const std::string& text) { return text == "-" ? ztx::Bytes{} : *ztypes::hex_decode(text); }

TEST(RlpEncode, AgreesWithEthersOnRandomValues) {
  const std::string root = ZANVO_SOURCE_DIR;
  ZTEST_REQUIRE(std::ifstream(root + "/node_modules/ethers/package.json").good(), "node_modules/ethers is missing");
  std::string out;
  if (FILE* pipe = ::popen(("node '" + root + "/node/tests/ztx/rlp_vectors.mjs'").c_str(), "r")) {
    char buf[8192];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    // The exit status is checked before parsing, so the partial output of a failed script is not
    // taken for vectors.
    ASSERT_EQ(::pclose(pipe), 0) << out.substr(0, 500);
  }
  std::istringstream lines(out);
  for (std::string kind, argument, expected; lines >> kind >> argument >> expected;) {
    ztx::Bytes got;
    if (kind == "u64") {
      got = ztx::rlp_encode_u64(std::stoull(argument));
    } else if (kind == "u128") {
      got = ztx::rlp_encode_u128(parse_u128(argument));
    } else if (kind == "bytes") {
      got = ztx::rlp_encode_bytes(unhex(argument));
    } else {
      std::vector<ztx::Bytes> items;
      std::istringstream parts(argument == "-" ? "" : argument);
      // A dash as the whole argument gives no items, hence the empty list; a dash between commas
      // gives an empty item.
      for (std::string item; std::getline(parts, item, ',');) items.push_back(unhex(item));
      got = ztx::rlp_encode_list(items);
    }
    EXPECT_EQ(ztypes::hex_encode(got), expected) << kind << " " << argument.substr(0, 80);
  }
  // Without output the loop above compares nothing and would pass.
  EXPECT_FALSE(out.empty());
}

}  // namespace
