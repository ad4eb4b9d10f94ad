// The stored block: writer and reader.
#include <gtest/gtest.h>

#include "zcore/chain_settings.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zblock/zblock_json.hpp"

namespace zblock {
namespace {

using nlohmann::json;

// Checks the stored JSON of a block in both directions: one text has to survive reading and
// writing byte for byte, and malformed texts have to fail with exact messages. The helper cuts the
// position suffix off an error, so the table can state the message alone and does not depend on
// line and column. An error without that suffix comes back whole.
std::string strip_position(const std::string& e) {
  auto at = e.find(" at line ");
  return at == std::string::npos ? e : e.substr(0, at);
}

const std::string kStored =
    R"({"index":5,"version":1,"previous_hash":"p","timestamp":"2026-03-02T18:00:00.250Z","transactions":[],)"
    R"("validator_signature":"v","stake_proof":"s","state_root":"r"})";

// The reader takes more than the writer produces: a trailing newline, a bare list with the fields
// in order, and an unknown field such as "hash". Only the object form is written back.
TEST(StoredBlock, ReaderForms) {
  auto block = read_stored_block_json(kStored + "\n");
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_EQ(block->index, 5u);
  EXPECT_EQ(block->timestamp.nanos, 250'000'000u);
  EXPECT_EQ(block_to_stored_json(*block), kStored);
  auto list = read_stored_block_json(R"([5,1,"p","2026-03-02T18:00:00.250Z",[],"v","s","r"])");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, *block);
  // substr(1) drops the opening brace of kStored, so the extra field becomes the first one of the
  // same object.
  auto extra = read_stored_block_json(R"({"hash":"x",)" + kStored.substr(1));
  ASSERT_TRUE(extra.ok());
}

TEST(StoredBlock, ReaderErrors) {
  // 4294967296 is 2^32, the first value too large for the version.
  const std::pair<std::string, std::string> cases[] = {
      {kStored + "x", "trailing characters"},
      {R"([5,1,"p","2026-03-02T18:00:00Z",[],"v","s"])", "invalid length 7, expected struct ZBlock with 8 elements"},
      {R"({"index":5})", "missing field `version`"},
      {R"({"index":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"index":1,"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"index":1,"version":1,"previous_hash":"p","timestamp":"2026-02-30T00:00:00Z"})", "input is out of range"},
      {R"({"index":1,"version":1,"previous_hash":"p","timestamp":1})", "invalid type: integer `1`, expected a string"},
      {R"({"index":1,"transactions":{}})", "invalid type: map, expected a sequence"},
      {R"({"index":1,"index":1})", "duplicate field `index`"},
      {R"("block")", "invalid type: string \"block\", expected struct ZBlock"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read_stored_block_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(strip_position(r.error()), error) << text;
  }
}

}  // namespace
}  // namespace zblock
