#pragma once
// A node's chain and peer record on a test clock, and a way to read what it
// queued for a connection.
#include <memory>
#include <optional>

#include "util/shared.hpp"
#include "zchain/chain_fixture.hpp"
#include "znet/handling.hpp"
#include "znet/network.hpp"

namespace znet_test {

using namespace zchain_test;
inline constexpr std::int64_t kStart = 1772323200 + 3 * 86'400;  // 2026-03-04, after the genesis
inline const std::string kValidator = "0x" + std::string(kKey1Address).substr(4);

class ManualNetClock final : public znet::NetClock {
 public:
  znet::SteadyTime steady_now() const override { return steady; }
  ztypes::UtcTime utc_now() const override { return utc; }
  // The node's chain, whose clock judges blocks from the future, lives in
  // the same time.
  void advance(std::chrono::seconds s) {
    steady += s;
    utc.seconds += s.count();
    if (chain) chain->advance(s.count());
  }
  znet::SteadyTime steady{std::chrono::hours(1000)};
  ztypes::UtcTime utc{kStart, 0};
  ztypes::FixedClock* chain = nullptr;
};

struct NetNode {
  ztypes::FixedClock chain_clock{{kStart, 0}};
  PeerNode node;
  std::shared_ptr<util::Record<zchain::Blockchain>> chain;
  ManualNetClock clock;
  ztest::CaptureSink log;
  znet::Network net;

  explicit NetNode(znet::NetLimits limits = {}) {
    clock.chain = &chain_clock;
    node.open(chain_clock);
    EXPECT_TRUE(zchain::add_validator(node.chain, kValidator, coins(10'000)).ok());
    chain = std::make_shared<util::Record<zchain::Blockchain>>(nullptr, std::move(node.chain));
    net = znet::new_network(chain, limits, &clock, &log);
  }

  /// Produces one block and returns a copy of it.
  zblock::ZBlock produce() {
    return chain->change([](zchain::Blockchain& c) {
      auto made = zchain::produce_block(c, kValidator, "");
      EXPECT_TRUE(made.ok()) << made.error();
      return c.blocks.back();
    });
  }
  std::uint64_t tip() {
    return chain->with([](const zchain::Blockchain& c) { return c.height - 1; });
  }
  std::string tip_hash() {
    return chain->with([](const zchain::Blockchain& c) { return c.tip_hash; });
  }
  std::string state_root() {
    return chain->with([](const zchain::Blockchain& c) { return zchain::compute_state_root(c); });
  }
  void handle(const std::string& from, znet::P2pMessage m) { znet::handle_p2p_message(net, {from, std::move(m)}); }
};

/// Every message queued so far on a queue, decoded.
inline std::vector<znet::P2pMessage> drain(znet::OutQueue& queue) {
  std::vector<znet::P2pMessage> out;
  while (auto frame = queue.pop()) {
    auto decoded = znet::decode_p2p_message(std::span(*frame).subspan(4));
    EXPECT_TRUE(decoded.ok());
    if (decoded) out.push_back(std::move(*decoded));
  }
  return out;
}

inline bool has_line(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace znet_test
