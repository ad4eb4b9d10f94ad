// The inbox task offers runs of NewBlocks under one chain lock hold: what it
// does must be what handling the same messages one by one does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net_fixture.hpp"

namespace {

using namespace znet;
using namespace znet_test;

// A follower with connections to the producer "A:1" and to "C:1".
struct Follower {
  NetNode n;
  std::shared_ptr<OutQueue> to_a = open_connection_entry(n.net, "A:1");
  std::shared_ptr<OutQueue> to_c = open_connection_entry(n.net, "C:1");
  Follower() {
    register_peer(n.net, "A:1");
    register_peer(n.net, "C:1");
    // One sink for the chain and the peer layer, as on the console: lines keep one order.
    n.chain->change([&](zchain::Blockchain& c) { c.books.env.log = &n.log; });
  }
  // Everything it printed and sent, in order.
  std::vector<std::string> record() {
    std::vector<std::string> out;
    for (const auto& line : n.log.lines()) {
      std::string text = line.text;  // quarantine files name the data directory
      if (auto at = text.find(n.node.dir.str()); at != std::string::npos) text.replace(at, n.node.dir.str().size(), "<dir>");
      out.push_back((line.is_err ? "err " : "out ") + text);
    }
    for (auto& m : drain(*to_a)) out.push_back("to A: " + describe(m));
    for (auto& m : drain(*to_c)) out.push_back("to C: " + describe(m));
    out.push_back("tip " + n.tip_hash() + " root " + n.state_root() + " local height " +
                  std::to_string(local_height(n.net)));
    return out;
  }
  static std::string describe(const P2pMessage& m) {
    if (const auto* b = std::get_if<NewBlock>(&m)) return "NewBlock " + std::to_string(b->block.index);
    if (const auto* g = std::get_if<GetBlocks>(&m)) return fmt::format("GetBlocks {}-{}", g->from, g->to);
    return "kind " + std::to_string(m.index());
  }
};

TEST(InboxRuns, ApplyAsTheMessagesOneByOneWould) {
  NetNode producer;
  std::vector<zblock::ZBlock> made;
  for (int i = 0; i < 14; ++i) made.push_back(producer.produce());
  auto at = [&](std::uint64_t index) { return made.at(index - 1); };
  auto altered = [&](std::uint64_t index, auto change) {
    zblock::ZBlock b = at(index);
    change(b);
    return b;
  };
  std::vector<InboxItem> items;
  auto send = [&](const std::string& from, zblock::ZBlock b) { items.push_back({from, NewBlock{std::move(b)}}); };
  items.push_back({"A:1", Ping{"A:1"}});
  for (std::uint64_t i = 1; i <= 3; ++i) send(i % 2 ? "A:1" : "C:1", at(i));
  // A block from the future and one with an empty sender end a run, and
  // never reach the chain.
  send("A:1", altered(4, [](zblock::ZBlock& b) { b.timestamp.seconds += 3600; }));
  send("A:1", at(4));
  send("A:1", altered(5, [](zblock::ZBlock& b) { b.transactions.push_back(ztx::ZTx{"", "zPubb", 1, 0, 1, "", {}}); }));
  send("A:1", at(5));
  send("C:1", at(5));  // held already: skipped silently
  // A gap: the sender is asked for it, and the blocks arrive after.
  send("A:1", at(8));
  send("A:1", at(6));
  send("A:1", at(7));
  send("A:1", at(8));
  items.push_back({"A:1", Height{producer.tip()}});
  for (std::uint64_t i = 9; i <= 10; ++i) send("A:1", at(i));
  // Refused blocks with unknown producers: each warning comes before its own
  // refusal, not after the next block's.
  // On another branch at the next height: the fork line, which the chain prints.
  send("A:1", altered(11, [](zblock::ZBlock& b) { b.previous_hash = "zTxnotthetip"; }));
  for (const char* producer : {"zPubunknownproducerA", "zPubunknownproducerB"})
    send("C:1", altered(11, [&](zblock::ZBlock& b) {
      b.validator_signature = producer;
      b.state_root = "zTxforgedroot";
    }));
  send("A:1", at(11));
  // Accepted from an unknown producer: its warning follows the previous
  // block's relay line. The real blocks after it no longer link.
  send("A:1", altered(12, [](zblock::ZBlock& b) { b.validator_signature = "zPubanotherproducer"; }));
  for (std::uint64_t i = 13; i <= 14; ++i) send("A:1", at(i));

  Follower one_by_one, inbox;
  for (auto item : items) handle_p2p_message(one_by_one.n.net, std::move(item));
  for (auto& item : items) ASSERT_TRUE(inbox.n.net.inbox->try_push(item));
  inbox.n.net.inbox->close();
  // Every check is done as it is asked for, so each run of NewBlocks is as
  // long as the messages allow, on every run of the test.
  run_inbox(inbox.n.net, [](const std::function<void()>& check) { check(); });

  const auto expected = one_by_one.record();
  EXPECT_EQ(inbox.record(), expected);
  EXPECT_EQ(one_by_one.n.tip(), 12u);
  // The fixture shows what it is meant to.
  for (const char* part : {"timestamp dans le futur", "sender vide", "validateur inconnu zPubunknownprod",
                           "rejected by chain", "fourche avec A:1", "to A: GetBlocks 6-8", "validateur inconnu zPubanotherprodu", "to C: NewBlock 12"})
    EXPECT_TRUE(has_line(expected, part)) << part;
}

// A producer's burst as it sends it: the transfers first, then one NewBlock
// each. The blocks are checked a few to a job, every one is taken and passed
// on, and their transactions leave the pool.
TEST(InboxRuns, ABurstAfterItsGossipIsTakenWholeAndEmptiesThePool) {
  NetNode producer;
  std::vector<zblock::ZBlock> made;
  Transactions gossip;
  producer.chain->change([&](zchain::Blockchain& c) {
    const std::uint64_t first = c.height;
    ASSERT_TRUE(zchain::faucet_credit(c, kKey1Address, coins(10)).ok());
    ASSERT_TRUE(zchain::produce_block(c, kValidator, "").ok());
    for (std::uint64_t nonce = 1; nonce <= 20; ++nonce) {
      ztx::ZTx tx{kKey1Address, account("receiver"), 1'000, 1'000, nonce, "", {}};
      sign_tx(tx, secret_key(1));
      ASSERT_TRUE(zchain::submit_transfer(c, tx).ok());
      gossip.transactions.push_back(tx);
    }
    for (std::uint64_t index = first; index < c.height; ++index) made.push_back(*zchain::block_by_index(c, index));
  });
  Follower f;
  std::vector<InboxItem> items;
  items.push_back({"A:1", gossip});
  for (const auto& block : made) items.push_back({"A:1", NewBlock{block}});
  for (auto& item : items) ASSERT_TRUE(f.n.net.inbox->try_push(item));
  f.n.net.inbox->close();
  std::size_t jobs = 0;
  run_inbox(f.n.net, [&](const std::function<void()>& check) {
    ++jobs;
    check();
  });

  EXPECT_EQ(f.n.tip(), producer.tip());
  EXPECT_EQ(f.n.tip_hash(), producer.tip_hash());
  EXPECT_LT(jobs, made.size()) << "checks grouped, not one job a block";
  const auto pooled = f.n.net.tx_pool->with([](const TxPool& p) { return std::pair{p.entries.size(), p.applied.size()}; });
  EXPECT_EQ(pooled.first, 0u) << "every block's transactions left the pool";
  EXPECT_GE(pooled.second, gossip.transactions.size());
  const auto to_c = drain(*f.to_c);
  ASSERT_EQ(to_c.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(std::get<NewBlock>(to_c[i]).block, made[i]);
}

}  // namespace
