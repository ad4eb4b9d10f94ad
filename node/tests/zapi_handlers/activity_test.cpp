// Wallet reads (get_wallet_info, get_address_history) answer from running
// counts and positions; here they are compared with a plain scan of the held
// blocks, for every spelling of an address, while blocks enter and the window
// trims. (An account's transaction count is its own, not the held blocks':
// zapi_eth/account_nonce_test.cpp.)
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_chain.hpp"
#include "zapi/rpc/normalize.hpp"
#include "zcore/ztx/ztx_codec.hpp"

namespace zapi {
namespace {

using testing::TestChain;

const std::string kDigits = "abcdef0123456789abcdef0123456789abcdef01";
const std::string kUpper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
const std::string kOther = "zPub" + std::string(40, '7');

// The held transactions as the methods' own rules describe them, found by
// walking every block.
struct Scan {
  const zchain::Blockchain& chain;

  // Lower-cased sender or receiver equal to either lower-cased form.
  static bool matches(const AddressForms& forms, const std::string& text) {
    const std::string lowered = lower_ascii(text);
    return lowered == lower_ascii(forms.native) || lowered == lower_ascii(forms.evm);
  }

  json wallet_figures(const AddressForms& forms) const {
    std::uint64_t sent = 0, received = 0, last = 0;
    for (const auto& block : chain.blocks)
      for (const auto& tx : block.transactions) {
        sent += matches(forms, tx.sender);
        received += matches(forms, tx.receiver);
        if (matches(forms, tx.sender) || matches(forms, tx.receiver)) last = block.index;
      }
    return json{{"tx_sent", sent}, {"tx_received", received}, {"tx_count", sent + received},
                {"last_activity_block", last}};
  }

  // Every entry, newest block first, as (block index, tx id, direction).
  std::vector<std::tuple<std::uint64_t, std::string, std::string>> history(const AddressForms& forms) const {
    std::vector<std::tuple<std::uint64_t, std::string, std::string>> out;
    for (auto it = chain.blocks.rbegin(); it != chain.blocks.rend(); ++it)
      for (const auto& tx : it->transactions) {
        const bool s = matches(forms, tx.sender), r = matches(forms, tx.receiver);
        if (s || r) out.emplace_back(it->index, ztx::hash_tx(tx), s && r ? "self" : (s ? "sent" : "received"));
      }
    return out;
  }
};

TEST(HeldActivity, WalletReadsAnswerAsAScanWhileBlocksEnterAndLeave) {
  TestChain t;
  zchain::Blockchain& chain = t.chain();
  chain.books.env.block_window = 6;
  // One account under every spelling a transaction may carry, and texts that are no account.
  const std::vector<std::string> parties = {
      "zPub" + kDigits, "zPub" + kUpper, "0x" + kDigits, "0x" + kUpper, "ZPUB" + kUpper, "0X" + kDigits,
      "genesis",        "",              "zPubabc",     "0x12",       kOther,
  };
  std::uint64_t nonce = 0;
  auto add_block = [&](std::size_t first, std::size_t count) {
    zblock::ZBlock block;
    block.index = chain.blocks.back().index + 1;
    block.previous_hash = chain.tip_hash;
    for (std::size_t k = 0; k < count; ++k) {
      const std::string& sender = parties[(first + k) % parties.size()];
      const std::string& receiver = parties[(first + 3 * k + 1) % parties.size()];
      block.transactions.push_back(ztx::ZTx{sender, receiver, 1 + nonce, 0, nonce, "", {}});
      ++nonce;
    }
    zchain::append_block(chain, std::move(block), {});
  };
  // Queries: the methods' address forms, each spelling of the account, and the odd texts.
  const std::vector<std::string> queries = {
      "zPub" + kDigits, "zPub" + kUpper, "0x" + kDigits, "0x" + kUpper, "zPubabc", "0x12", kOther, "zPub",
  };
  auto check = [&](const std::string& when) {
    ASSERT_TRUE(zchain::check_figures(chain).ok()) << when << ": " << zchain::check_figures(chain).error();
    const Scan scan{chain};
    for (const auto& query : queries) {
      SCOPED_TRACE(when + " " + query);
      const AddressForms forms = *classify_address(query);
      const json info = t.call_json("get_wallet_info", R"({"address":")" + query + R"("})")["result"];
      const json want = scan.wallet_figures(forms);
      for (const auto& [key, value] : want.items()) EXPECT_EQ(info[key], value) << key;
      const auto entries = scan.history(forms);
      for (std::uint64_t page = 1; page <= 1 + entries.size() / 4; ++page) {
        const json got = t.call_json("get_address_history",
                                     fmt::format(R"({{"address":"{}","page":{},"per_page":4}})", query, page))["result"];
        EXPECT_EQ(got["total_transactions"], entries.size());
        for (std::size_t i = 0; i < got["transactions"].size(); ++i) {
          const auto& [index, id, direction] = entries[(page - 1) * 4 + i];
          EXPECT_EQ(got["transactions"][i]["block_height"], index);
          EXPECT_EQ(got["transactions"][i]["tx_id"], id);
          EXPECT_EQ(got["transactions"][i]["direction"], direction);
        }
      }
    }
    // Texts that are no account are refused, not counted.
    for (const auto& text : {"ZPUB" + kUpper, std::string("genesis"), std::string(), std::string("0x12")})
      EXPECT_EQ(t.call_json("eth_getTransactionCount", json::array({text}).dump())["error"]["code"], -32602)
          << when << " " << text;
  };
  check("genesis alone");
  for (std::size_t round = 0; round < 9; ++round) {
    add_block(round * 5, 1 + round % 4);
    check(fmt::format("after block {}", chain.blocks.back().index));
  }
  ASSERT_GT(chain.figures.dropped, 0u);
  zchain::recount_figures(chain);
  check("recounted");
}

}  // namespace
}  // namespace zapi
