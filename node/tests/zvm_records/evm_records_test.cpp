// Readers and writers of the persisted EVM records.
#include <gtest/gtest.h>

#include "zcore/zvm/records/evm_records.hpp"

namespace zvm {
namespace {

// Cuts the position suffix from an error, so the expected texts below don't depend on line and
// column. A message without one is returned as it is.
std::string strip_position(const std::string& e) {
  auto at = e.find(" at line ");
  return at == std::string::npos ? e : e.substr(0, at);
}

// Runs one reader over the text and returns "ok" or the bare message, so accepted and refused
// input can be checked by the same comparison. It doesn't look at what follows the value.
template <class F>
std::string error_of(std::string_view text, F&& read) {
  ztypes::JsonReader r(text);
  auto result = read(r);
  if (result.ok()) return "ok";
  return strip_position(result.error());
}

// Holds each required receipt field except status, which the tests add or leave out. The block
// number is 2^64 - 1, the largest that fits, and contract_address is absent because it is
// optional.
const std::string kReceiptBody =
    R"("tx_hash":"zTx1","block_number":18446744073709551615,"block_hash":"zTx2","tx_index":0,"from":"0xa",)"
    R"("to":"0xb","gas_used":21000,"cumulative_gas_used":21000,"logs":[{"address":"0xc","topics":[],"data":"0x"}],)"
    R"("logs_bloom":"0x00")";

// Wraps the body as a list with one key and receipt pair. Any extra text must bring its own
// leading comma, as the body ends without one.
std::string receipt_with(std::string_view extra) {
  return "[[\"k\",{" + kReceiptBody + std::string(extra) + "}]]";
}

TEST(EvmRecords, AccountForms) {
  // The three entries cover code given as null, code left out beside an unknown nested field that
  // has to be skipped whole, and the array form with its values in field order.
  ztypes::JsonReader r(R"([["0x01",{"balance":"1","nonce":2,"code":null,"code_hash":"h"}],
                           ["0x02",{"balance":"1","nonce":2,"code_hash":"h","extra":[1,{"a":[]}]}],
                           ["0x03",["5",0,"6000","hh"]]] tail)");
  auto accounts = read_evm_account_snapshot_json(r);
  ASSERT_TRUE(accounts.ok()) << accounts.error();
  ASSERT_EQ(accounts->size(), 3u);
  EXPECT_FALSE((*accounts)[0].second.code.has_value());
  EXPECT_FALSE((*accounts)[1].second.code.has_value());
  EXPECT_EQ((*accounts)[2].second, (EvmAccountSnapshot{"5", 0, std::string("6000"), "hh"}));
  EXPECT_EQ(r.peek(), 't');  // just behind the value
}

TEST(EvmRecords, ErrorCases) {
  auto accounts = [](ztypes::JsonReader& r) { return read_evm_account_snapshot_json(r); };
  auto receipts = [](ztypes::JsonReader& r) { return read_tx_receipts_json(r); };
  auto storage = [](ztypes::JsonReader& r) { return read_evm_storage_snapshot_json(r); };
  // Of the account fields only code may be missing; a record without its nonce is refused.
  EXPECT_EQ(error_of(R"([["a",{"balance":"1","code_hash":"h"}]])", accounts), "missing field `nonce`");
  EXPECT_EQ(error_of(R"([["a",{"balance":"1","nonce":"1","code_hash":"h"}]])", accounts),
            "invalid type: string \"1\", expected u64");
  EXPECT_EQ(error_of(R"([["a",{"balance":"1","nonce":-1,"code_hash":"h"}]])", accounts),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(R"([["a",{"balance":"1","nonce":1.5,"code_hash":"h"}]])", accounts),
            "invalid type: floating point `1.5`, expected u64");
  // A repeated key is an error even when both values are the same null, so neither the first nor
  // the last silently wins.
  EXPECT_EQ(error_of(R"([["a",{"balance":"1","nonce":1,"code":null,"code":null,"code_hash":"h"}]])", accounts),
            "duplicate field `code`");
  EXPECT_EQ(error_of(R"({"0xa":{"balance":"1"}})", accounts), "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of(R"([{"balance":"1"}])", accounts), "invalid type: map, expected a tuple of size 2");
  EXPECT_EQ(error_of(R"([["a",{"balance":"1","nonce":1,"code_hash":"h"},3]])", accounts), "trailing characters");
  EXPECT_EQ(error_of(R"([["a"]])", accounts), "invalid length 1, expected a tuple of size 2");
  // In the array form position decides the field: "h" is taken as the code and code_hash is then
  // missing. A missing code must therefore be written as null.
  EXPECT_EQ(error_of(R"([["a",["1",1,"h"]]])", accounts),
            "invalid length 3, expected struct EvmAccountSnapshot with 4 elements");
  EXPECT_EQ(error_of(R"([["a",["1",1,null,"h","x"]]])", accounts), "trailing characters");
  EXPECT_EQ(error_of(R"([["a",["1",1,null,"h",]]])", accounts), "trailing comma");

  // Status is one byte: 256 is refused and 255, on the next line, is the largest value accepted.
  EXPECT_EQ(error_of(receipt_with(R"(,"status":256)"), receipts), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of(receipt_with(R"(,"status":255)"), receipts), "ok");
  EXPECT_EQ(error_of(receipt_with(R"(,"status":0,"contract_address":null)"), receipts), "ok");
  EXPECT_EQ(error_of(receipt_with(""), receipts), "missing field `status`");
  std::string over = receipt_with(R"(,"status":1)");
  // Swaps the largest 64-bit value for 2^64, which has the same 20 digits. It no longer fits an
  // integer and is read as a floating point number, which explains the rounded figure in the
  // message.
  over.replace(over.find("18446744073709551615"), 20, "18446744073709551616");
  EXPECT_EQ(error_of(over, receipts), "invalid type: floating point `18446744073709552000.0`, expected u64");
  // Array form: the ninth element must be there even when null.
  EXPECT_EQ(error_of(R"([["k",["t",1,"b",0,"f","to",1,1,null,[],1,"bloom"]]])", receipts), "ok");
  // Without the null, the logs list slides into the place of contract_address and is refused as a
  // non-string.
  EXPECT_EQ(error_of(R"([["k",["t",1,"b",0,"f","to",1,1,[],1,"bloom"]]])", receipts),
            "invalid type: sequence, expected a string");
  EXPECT_EQ(error_of(R"([["k",["t",1,"b",0,"f","to",1,1,null,[],1]]])", receipts),
            "invalid length 11, expected struct zcore::TxReceipt with 12 elements");

  EXPECT_EQ(error_of(R"([["0xa","1","2"]])", storage), "ok");
  EXPECT_EQ(error_of(R"([{"address":"a","index":"1"}])", storage), "missing field `value`");
  EXPECT_EQ(error_of("[]", storage), "ok");
}

TEST(EvmRecords, ReceiptValues) {
  // The numbers 7, 3, 5 and 9 all differ, so two swapped positions would show up in the checks
  // below.
  ztypes::JsonReader r(R"([["key",["t",7,"b",3,"f","to",5,9,"0xc",
      [{"address":"0xl","topics":["0x1","0x2"],"data":"0xff"}],1,"bloom"]]])");
  auto receipts = read_tx_receipts_json(r);
  ASSERT_TRUE(receipts.ok()) << receipts.error();
  const zcore::TxReceipt& t = (*receipts)[0].second;
  EXPECT_EQ((*receipts)[0].first, "key");
  EXPECT_EQ(t.block_number, 7u);
  EXPECT_EQ(t.tx_index, 3u);
  EXPECT_EQ(t.cumulative_gas_used, 9u);
  EXPECT_EQ(t.contract_address, std::optional<std::string>("0xc"));
  ASSERT_EQ(t.logs.size(), 1u);
  EXPECT_EQ(t.logs[0].topics, (std::vector<std::string>{"0x1", "0x2"}));
  EXPECT_EQ(t.status, 1);
}

TEST(EvmRecords, NullableRecords) {
  ztypes::JsonReader null_w("null");
  // The result holds an optional: null is a successful read with nothing in it, not an error.
  EXPECT_FALSE(read_wzanvo_snapshot(null_w)->has_value());
  ztypes::JsonReader bad_null("nul");
  // A word cut off after "nul" is reported as the end of input, while "nope" below departs from
  // null at its second letter and gives a different error.
  EXPECT_EQ(strip_position(read_wzanvo_snapshot(bad_null).error()), "EOF while parsing a value");
  ztypes::JsonReader nope("nope");
  EXPECT_EQ(strip_position(read_lp_snapshot(nope).error()), "expected ident");
  ztypes::JsonReader lp(R"({"balances":[["a","b","h","1"]],"supplies":[]})");
  auto snap = read_lp_snapshot(lp);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ((*snap)->balances.size(), 1u);
  ztypes::JsonReader short_tuple(R"({"balances":[["a","b","h"]],"supplies":[]})");
  EXPECT_EQ(strip_position(read_lp_snapshot(short_tuple).error()), "invalid length 3, expected a tuple of size 4");
  // One list may mix both forms, an object for the first pool and an array for the second.
  ztypes::JsonReader pools(R"([{"token_a":"a","token_b":"b","reserve_a":"1","reserve_b":"2"},["c","d","3","4"]])");
  auto p = read_amm_pool_snapshot(pools);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)[1], (AmmPoolSnapshot{"c", "d", "3", "4"}));
}

TEST(EvmRecords, WzanvoFieldWriter) {
  std::string out = "{";
  // Shared by the three calls: while it is true no comma is written, and the later fields are each
  // preceded by one. Resetting it between calls would break the object.
  bool first = true;
  json_write_wzanvo_snapshot_field(out, first, "wzanvo", std::nullopt);
  json_write_wzanvo_snapshot_field(out, first, "zwbtc", WzanvoSnapshot{});
  // The quote in the key and the newline in the value check that both are escaped.
  json_write_wzanvo_snapshot_field(out, first, "x\"",
                                   WzanvoSnapshot{{{"0xa", "1"}}, {{"0xa", "0xb", "2"}}, "3\n"});
  out += "}";
  EXPECT_EQ(out,
            R"({"wzanvo":null,"zwbtc":{"balances":[],"allowances":[],"total_supply":""},)"
            R"("x\"":{"balances":[["0xa","1"]],"allowances":[["0xa","0xb","2"]],"total_supply":"3\n"}})");
  // Cuts out the last field's object for reading back. Starting one past the last ":{" skips the
  // colon, and the length leaves off the brace that closes the outer object.
  std::string last = out.substr(out.rfind(":{") + 1, out.size() - out.rfind(":{") - 2);
  ztypes::JsonReader r(last);
  auto back = read_wzanvo_snapshot(r);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(**back, (WzanvoSnapshot{{{"0xa", "1"}}, {{"0xa", "0xb", "2"}}, "3\n"}));
}

TEST(EvmRecords, WholeDocumentRoundTrip) {
  EvmStateSnapshot snap;
  snap.accounts.push_back({"0x01", EvmAccountSnapshot{"ff", 1, std::nullopt, "c5d2"}});
  // An empty string is different from no code at all, as in the account before it. The round trip
  // must keep the two apart.
  snap.accounts.push_back({"0x02", EvmAccountSnapshot{"0", 0, std::string(""), "00"}});
  snap.storage.push_back({"0x02", "1", "2"});
  zcore::TxReceipt t;
  t.tx_hash = "zTx1";
  t.contract_address = "0x02";
  t.logs.push_back(zcore::StoredLog{"0x02", {"0x01"}, "0x"});
  t.status = 1;
  snap.receipts.push_back({"zTx1", t});
  snap.wzanvo = WzanvoSnapshot{{{"0x01", "5"}}, {}, "5"};
  snap.amm_pools.push_back({"0x01", "0x02", "1", "2"});
  snap.lp_data = LpSnapshot{{{"0x01", "0x02", "0x03", "9"}}, {{"0x01", "0x02", "9"}}};
  std::string text = evm_state_snapshot_to_json(snap);
  // The writer puts no blanks between tokens. The check works only as long as no value in the
  // snapshot contains a space.
  EXPECT_EQ(text.find(' '), std::string::npos);
  auto back = read_evm_state_snapshot(text + "\n");
  ASSERT_TRUE(back.ok()) << back.error();
  // Writing the result again and comparing the text covers each written member, including those
  // not compared one by one.
  EXPECT_EQ(evm_state_snapshot_to_json(*back), text);
  EXPECT_EQ(back->accounts, snap.accounts);
  EXPECT_FALSE(back->zwbtc.has_value());

  // Only the first three members are required; the array form may stop after `wzanvo`.
  auto minimal = read_evm_state_snapshot(R"({"accounts":[],"storage":[],"receipts":[],"amm_pools":null})");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  // The array form needs at least four elements, the fourth being wzanvo, even if null. With three
  // it is refused, although the object form may leave that member out.
  EXPECT_TRUE(read_evm_state_snapshot("[[],[],[],null]").ok());
  EXPECT_EQ(strip_position(read_evm_state_snapshot("[[],[],[]]").error()),
            "invalid length 3, expected struct EvmStateSnapshot with 7 elements");
  EXPECT_EQ(strip_position(read_evm_state_snapshot(R"({"accounts":[],"storage":[]})").error()),
            "missing field `receipts`");
  // The whole text has to be one document. The newline added above is accepted after it, but any
  // other character is not.
  EXPECT_EQ(strip_position(read_evm_state_snapshot(R"({"accounts":[],"storage":[],"receipts":[]} x)").error()),
            "trailing characters");
  EXPECT_FALSE(read_evm_state_snapshot("").ok());
}

}  // namespace
}  // namespace zvm
