// The one door for other nodes' blocks, through each transport that brings
// them: a peer's frame, the catch-up's answer over HTTP, and a block carried
// back in a primary's answer to a relay. Every place a block can stand in,
// for every way a node stands to its sender, gives the same verdict whichever
// way the block came; only what each transport does next is its own.
#include <gtest/gtest.h>

#include "http_sync/carried.hpp"
#include "http_sync/offer.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "znet/net_fixture.hpp"
#include "zcore/zchain/foreign_block.hpp"

namespace {

using namespace znet_test;
using Kind = zchain::ForeignVerdict::Kind;

// How the node stands to the block's sender.
enum class Standing {
  PrimaryFromPeer,     // a node that writes: any peer's block may extend it
  RelayFromPrimary,    // a relay, the block its followed primary sent
  RelayFromOtherPeer,  // a relay, another node's block: only compared
  RelayFromOtherPrimary,  // a relay, a primary it was given but does not follow: only compared
};
enum class Transport { PeerFrame, HttpCatchUp, Carried };

const char* name(Standing s) {
  switch (s) {
    case Standing::PrimaryFromPeer: return "primary, from a peer";
    case Standing::RelayFromPrimary: return "relay, from its primary";
    case Standing::RelayFromOtherPeer: return "relay, from another peer";
    case Standing::RelayFromOtherPrimary: return "relay, from a primary it does not follow";
  }
  return "";
}
const char* name(Transport t) {
  switch (t) {
    case Transport::PeerFrame: return "peer frame";
    case Transport::HttpCatchUp: return "HTTP catch-up";
    case Transport::Carried: return "carried block";
  }
  return "";
}
const char* name(Kind k) {
  switch (k) {
    case Kind::Taken: return "taken";
    case Kind::Held: return "held";
    case Kind::Ahead: return "ahead";
    case Kind::HeldBack: return "held back";
    case Kind::Fork: return "fork";
    case Kind::Future: return "future";
    case Kind::Refused: return "refused";
  }
  return "";
}

constexpr const char* kPeer = "A:1";
constexpr const char* kPrimaryUrl = "http://primary.test:8080";
constexpr const char* kOtherUrl = "http://other.test:8080";

// The transports that can bring a block to a node standing so to its sender:
// a relay takes nothing from its peers' frames (its primary's blocks come by
// HTTP), and carried blocks are its primary's by construction.
std::vector<Transport> transports_for(Standing s) {
  switch (s) {
    case Standing::PrimaryFromPeer: return {Transport::PeerFrame, Transport::HttpCatchUp};
    case Standing::RelayFromPrimary: return {Transport::HttpCatchUp, Transport::Carried};
    case Standing::RelayFromOtherPeer: return {Transport::PeerFrame, Transport::HttpCatchUp};
    case Standing::RelayFromOtherPrimary: return {Transport::HttpCatchUp};
  }
  return {};
}

// A follower holding the producer's blocks 1 and 2 (height 3).
struct Follower {
  NetNode node;
  bool heard = false;
  explicit Follower(const std::vector<zblock::ZBlock>& made) {
    node.chain->change([&](zchain::Blockchain& c) {
      for (int i = 0; i < 2; ++i) EXPECT_TRUE(zchain::add_peer_block(c, made[i]).ok());
    });
  }
  bool forked(std::string_view sender) {
    return node.chain->with([&](const zchain::Blockchain& c) { return c.fork_guard.forked_peers.contains(sender); });
  }
};

// What the transport did, read back as the verdict it shows: the chain's tip,
// the fork record, and the transport's own answer or lines. A carried block
// that is not taken is left to the catch-up, whatever the reason.
std::string seen(Transport transport, Standing standing, Follower& f, const zblock::ZBlock& block) {
  const std::string hash = zblock::hash_block(block);
  const std::string tip_before = f.node.tip_hash();
  switch (transport) {
    case Transport::PeerFrame: {
      if (standing != Standing::PrimaryFromPeer) znet::follow_primary_only(f.node.net, [&] { f.heard = true; });
      znet::register_peer(f.node.net, kPeer);
      auto queue = znet::open_connection_entry(f.node.net, kPeer);
      f.node.handle(kPeer, znet::NewBlock{block});
      const auto lines = f.node.log.out_lines();
      if (f.node.tip_hash() == hash && tip_before != hash) return name(Kind::Taken);
      if (has_line(lines, "timestamp dans le futur")) return name(Kind::Future);
      if (has_line(lines, "rejected by chain")) return name(Kind::Refused);
      if (f.forked(kPeer)) return name(Kind::Fork);
      if (f.heard) return name(Kind::HeldBack);
      for (const auto& m : drain(*queue))
        if (std::holds_alternative<znet::GetBlocks>(m)) return name(Kind::Ahead);
      return name(Kind::Held);
    }
    case Transport::HttpCatchUp: {
      const bool from_other = standing == Standing::RelayFromOtherPeer || standing == Standing::RelayFromOtherPrimary;
      const std::string url = from_other ? kOtherUrl : kPrimaryUrl;
      auto sync = http_sync::new_http_sync({kPrimaryUrl, kOtherUrl}, f.node.log, f.node.chain_clock);
      for (auto& [_, status] : sync.peer_status) status.last_success = 1;
      // Both answered: the first is followed.
      if (standing != Standing::PrimaryFromPeer) sync.primaries = {kPrimaryUrl};
      if (standing == Standing::RelayFromOtherPrimary) sync.primaries.push_back(kOtherUrl);
      std::string reason;
      const auto offer = f.node.chain->change([&](zchain::Blockchain& c) {
        return http_sync::offer_block_locked(sync, c, url, zchain::prepare_peer_block(block), reason);
      });
      if (offer == http_sync::Offer::Added) return name(f.node.tip_hash() == tip_before ? Kind::Held : Kind::Taken);
      if (f.forked(url)) return name(Kind::Fork);
      if (reason == zchain::kFutureBlockText) return name(Kind::Future);
      if (reason.find("beyond the next one") != std::string::npos) return name(Kind::Ahead);
      if (reason.find("not the followed primary") != std::string::npos) return name(Kind::HeldBack);
      return name(Kind::Refused);
    }
    case Transport::Carried: {
      http_sync::CarriedBlocks carried;
      auto prepared = zchain::prepare_peer_block(block);
      prepared.set_source(kPrimaryUrl);
      const auto taken = f.node.chain->change([&](zchain::Blockchain& c) {
        std::vector<zchain::PreparedBlock> blocks;
        blocks.push_back(std::move(prepared));
        return carried.offer_locked(c, std::move(blocks));
      });
      if (taken && f.node.tip_hash() == hash) return name(Kind::Taken);
      if (f.forked(kPrimaryUrl)) return name(Kind::Fork);
      return "left";
    }
  }
  return "";
}

TEST(ForeignBlockDoor, EveryTransportGivesTheSameVerdict) {
  NetNode producer;
  std::vector<zblock::ZBlock> made;
  for (int i = 0; i < 4; ++i) made.push_back(producer.produce());
  auto altered = [&](std::uint64_t index, auto change) {
    zblock::ZBlock b = made.at(index - 1);
    change(b);
    return b;
  };
  const struct {
    const char* place;
    zblock::ZBlock block;
    Kind taking;     // on a node that takes the sender's blocks
    Kind comparing;  // on a relay, from another peer than the primary it follows
  } places[] = {
      {"links", made[2], Kind::Taken, Kind::HeldBack},
      {"ahead", made[3], Kind::Ahead, Kind::HeldBack},
      {"stale", altered(1, [](zblock::ZBlock& b) { b.timestamp.seconds += 1; }), Kind::Refused, Kind::HeldBack},
      {"fork", altered(3, [](zblock::ZBlock& b) { b.previous_hash = "zTxnotthetip"; }), Kind::Fork, Kind::Fork},
      {"held", made[1], Kind::Held, Kind::Held},
      // It names the tip as its parent: only the clock keeps it out.
      {"from the future", altered(3, [](zblock::ZBlock& b) { b.timestamp.seconds += 3600; }), Kind::Future,
       Kind::Future},
  };
  for (const auto& p : places) {
    for (Standing standing : {Standing::PrimaryFromPeer, Standing::RelayFromPrimary, Standing::RelayFromOtherPeer,
                              Standing::RelayFromOtherPrimary}) {
      const bool compares = standing == Standing::RelayFromOtherPeer || standing == Standing::RelayFromOtherPrimary;
      const Kind expected = compares ? p.comparing : p.taking;
      for (Transport transport : transports_for(standing)) {
        Follower f(made);
        const std::string tip_before = f.node.tip_hash();
        const std::string verdict = seen(transport, standing, f, p.block);
        // A carried block goes on or waits for the catch-up: nothing between.
        const bool coarse = transport == Transport::Carried && expected != Kind::Taken && expected != Kind::Fork;
        EXPECT_EQ(verdict, coarse ? "left" : name(expected))
            << p.place << ", " << name(standing) << ", " << name(transport);
        if (expected != Kind::Taken) EXPECT_EQ(f.node.tip_hash(), tip_before) << p.place << ", " << name(transport);
      }
    }
  }
}

}  // namespace
