// The chain side of start-up over a real store in a scratch data directory.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "main/chain_seam.hpp"
#include "zcore/chain_settings.hpp"
#include "support/capture_sink.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/amount_codec.hpp"

using namespace znode;
namespace fs = std::filesystem;

namespace {

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    char name[] = "/tmp/znode-seam-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

config::Config config_in(const fs::path& data_dir) {
  config::Config config;
  config.min_stake = 100;
  config.block_time = 86'400;
  config.data_dir = data_dir.string();
  return config;
}

std::shared_ptr<ChainSeam> open_side(const config::Config& config) {
  node::NodeSettings settings = node::default_node_settings();
  settings.log = std::make_shared<ztest::CaptureSink>();
  auto side = open_chain_side(config, zcore::kMainnetChainId, settings);
  EXPECT_TRUE(side.ok()) << side.error();
  return side.ok() ? *side : nullptr;
}

const std::string kValidator = "0x00000000000000000000000000000000000000aa";

}  // namespace

// Once the store holds more blocks than memory keeps, the start-up line must
// still name block 0, not the oldest block held.
TEST(ChainSeam, GenesisHashIsBlockZeroBeyondTheMemoryWindow) {
  ScratchDir dir;
  const config::Config config = config_in(dir.path);
  std::string genesis;
  {
    auto chain = open_side(config);
    ASSERT_TRUE(chain);
    genesis = chain->genesis_hash();
    ASSERT_FALSE(genesis.empty());
    ASSERT_TRUE(chain->register_own_validator(kValidator, 1'000 * ztypes::kUnitsPerCoin).ok());
    for (std::size_t i = 0; i <= zchain::kBlockWindow; ++i) {
      auto made = chain->produce(kValidator);
      ASSERT_TRUE(made.ok()) << made.error();
    }
    EXPECT_EQ(chain->genesis_hash(), genesis);
  }
  auto reopened = open_side(config);
  ASSERT_TRUE(reopened);
  // Counted by height, though memory keeps only the window: production must
  // not take the reopened chain for a fresh one.
  ASSERT_EQ(reopened->block_count(), zchain::kBlockWindow + 2);
  EXPECT_EQ(reopened->genesis_hash(), genesis);
}

// Registration of the configured stake: a validator the set holds keeps its
// stake and the line shows that stake; a full validator set is passed over
// silently, every other refusal gets its line; the decision rests on the
// refusal's code as it comes back from the chain, not on its wording.
TEST(ChainSeam, InitialStakeRegistrationLines) {
  ScratchDir dir;
  auto chain = open_side(config_in(dir.path));
  ASSERT_TRUE(chain);
  struct Case {
    const char* what;
    std::string address;
    std::uint64_t coins;
    std::vector<std::string> out, err;
  };
  const std::string full_set_member = "0x00000000000000000000000000000000000000ff";
  const Case before_full[] = {
      {"registered", kValidator, 10'000, {"✅ Validator registered: " + kValidator + " (stake: 10000 ZANVO)"}, {}},
      {"below the minimum", "0xbb", 99, {}, {"Failed to register validator: Stake too low"}},
  };
  const Case when_full[] = {
      {"a newcomer to a full set", "0xcc", 10'000, {}, {}},
      // A member keeps the stake it holds, full set or not.
      {"a member of a full set", full_set_member, 10'000, {"✅ Validator registered: " + full_set_member + " (stake: 100 ZANVO)"}, {}},
      {"below the minimum, full set", "0xdd", 1, {}, {"Failed to register validator: Stake too low"}},
  };
  auto check = [&](const Case& c) {
    ztest::CaptureSink log;
    register_initial_stake(*chain, c.address, c.coins, log);
    EXPECT_EQ(log.out_lines(), c.out) << c.what;
    EXPECT_EQ(log.err_lines(), c.err) << c.what;
  };
  for (const Case& c : before_full) check(c);
  ASSERT_TRUE(chain->register_own_validator(full_set_member, 100 * ztypes::kUnitsPerCoin).ok());
  for (int i = 0; i < 98; ++i)
    ASSERT_TRUE(chain->register_own_validator(fmt::format("0x{:040x}", i + 1), 100 * ztypes::kUnitsPerCoin).ok());
  for (const Case& c : when_full) check(c);
}

// What a peer checks of the node's next block: the balances' root, the
// stakes and the monthly pool.
std::string peer_visible_state(ChainSeam& chain) {
  return chain.app_state()->chain->with([](const zchain::Blockchain& c) {
    return zchain::compute_state_root(c) + " " + zchain::validators_to_json(c.validators->validators) + " " +
           ztypes::amount_to_text(c.payouts.validator_monthly_pool);
  });
}

// A restart on the same data directory registers the configured stake again:
// the stake the node's blocks raised is kept, and the line says so; the
// chain side of the start leaves the state as the stop left it.
TEST(ChainSeam, InitialStakeAtARestartKeepsTheStakeTheBlocksRaised) {
  ScratchDir dir;
  const config::Config config = config_in(dir.path);
  const std::string registered = "✅ Validator registered: " + kValidator + " (stake: 10000 ZANVO)";
  std::string before_stop;
  {
    auto chain = open_side(config);
    ASSERT_TRUE(chain);
    ztest::CaptureSink log;
    register_initial_stake(*chain, kValidator, 10'000, log);
    ASSERT_EQ(log.out_lines(), std::vector<std::string>{registered});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(chain->produce(kValidator).ok());
    before_stop = peer_visible_state(*chain);
  }
  auto reopened = open_side(config);
  ASSERT_TRUE(reopened);
  ztest::CaptureSink log;
  register_initial_stake(*reopened, kValidator, 10'000, log);
  // Each block's reward of 1000 coins raised the stake by 80.
  EXPECT_EQ(log.out_lines(), std::vector<std::string>{"✅ Validator registered: " + kValidator + " (stake: 10160 ZANVO)"});
  EXPECT_TRUE(log.err_lines().empty());
  EXPECT_EQ(peer_visible_state(*reopened), before_stop);
}
