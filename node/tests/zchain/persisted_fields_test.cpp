// The table of persisted numbers: every row is saved by a savepoint, put back
// by a rollback, written with the state and read back at opening. Driven by
// the table itself, so a new row is checked here without a new test.
#include <gtest/gtest.h>

#include "chain_fixture.hpp"
#include <nlohmann/json.hpp>

#include "zcore/zchain/chain_internal.hpp"

using namespace zchain_test;
using zchain::detail::kScalarFields;
using zchain::detail::OnRollback;
using zchain::detail::ScalarField;

namespace {

struct PersistedFields : OpenedChain {
  PersistedFields() : OpenedChain(1773000000) {}

  // A value other than the row's current one, within what the member holds.
  static Amount changed(const ScalarField& field, Amount now) { return now < field.limit ? now + 7 : now - 7; }

  // Sets every row at once, to different values, so a row read into another's member shows.
  std::vector<Amount> change_every_row() {
    std::vector<Amount> values;
    for (std::size_t i = 0; i < kScalarFields.size(); ++i) {
      const auto& field = kScalarFields[i];
      if (!field.set) {
        values.push_back(field.get(chain));
        continue;
      }
      const Amount value = changed(field, field.get(chain) + i);
      field.set(chain, value);
      values.push_back(value);
    }
    return values;
  }
};

TEST_F(PersistedFields, ARolledBackChangeLeavesEveryRowAsItWas) {
  std::vector<Amount> before;
  for (const auto& field : kScalarFields) before.push_back(field.get(chain));
  auto sp = zchain::detail::open_savepoint(chain);
  const auto during = change_every_row();
  zchain::detail::rollback(chain, sp);
  for (std::size_t i = 0; i < kScalarFields.size(); ++i) {
    const auto& field = kScalarFields[i];
    SCOPED_TRACE(std::string(field.key));
    // A number already given out stays given out; every other one is put back.
    EXPECT_TRUE(field.get(chain) == (field.on_rollback == OnRollback::Keep ? during[i] : before[i]));
  }
}

TEST_F(PersistedFields, ARowCanBeRolledBackInsideAKeptChange) {
  // An inner savepoint rolled back puts back only what changed after it.
  auto outer = zchain::detail::open_savepoint(chain);
  const auto first = change_every_row();
  auto inner = zchain::detail::open_savepoint(chain);
  change_every_row();
  zchain::detail::rollback(chain, inner);
  zchain::detail::release(chain, outer);
  for (std::size_t i = 0; i < kScalarFields.size(); ++i) {
    const auto& field = kScalarFields[i];
    SCOPED_TRACE(std::string(field.key));
    if (field.on_rollback == OnRollback::Restore) EXPECT_TRUE(field.get(chain) == first[i]);
  }
}

TEST_F(PersistedFields, ACommittedChangeSurvivesAReopen) {
  const auto stored_height = chain.height;
  const auto values = change_every_row();
  ASSERT_TRUE(zchain::detail::commit_batch(chain, {}).ok());
  open();
  for (std::size_t i = 0; i < kScalarFields.size(); ++i) {
    const auto& field = kScalarFields[i];
    SCOPED_TRACE(std::string(field.key));
    if (!field.set) continue;  // described collections are checked with them
    // The height the state describes only says which stored blocks to replay;
    // the record's own height is the stored blocks'.
    if (field.key == "height") {
      EXPECT_EQ(chain.height, stored_height);
      continue;
    }
    EXPECT_TRUE(field.get(chain) == values[i]) << "read back " << amount_str(field.get(chain)) << ", stored "
                                               << amount_str(values[i]);
  }
}

TEST_F(PersistedFields, AMemberThatDoesNotReadStopsTheOpeningNamingIt) {
  for (const auto& field : kScalarFields) {
    if (!field.set || field.key == "height") continue;  // a bad height is its own refusal ("no height")
    SCOPED_TRACE(std::string(field.key));
    auto meta = nlohmann::json::parse(*store->get("state:meta").value());
    // Each codec's wrong form: a bare number for an amount, a text for a number.
    meta[std::string(field.key)] =
        field.codec == zchain::detail::MetaCodec::AmountText ? nlohmann::json(5) : nlohmann::json("5");
    const auto kept = store->entries();
    ASSERT_TRUE(store->put("state:meta", meta.dump()).ok());
    auto opened = ztest::open_chain_on_files(validator_set(), store, dir.str(), test_env(clock, log));
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().find("state:meta"), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find(std::string(field.key) + ":"), std::string::npos) << opened.error();
    ASSERT_TRUE(store->put("state:meta", kept.at("state:meta")).ok());
  }
}

TEST_F(PersistedFields, ANumberPastItsMemberIsRefusedNotCut) {
  for (const auto& field : kScalarFields) {
    if (!field.set || field.codec != zchain::detail::MetaCodec::Unsigned ||
        field.limit >= std::numeric_limits<std::uint64_t>::max())
      continue;
    SCOPED_TRACE(std::string(field.key));
    const auto kept = *store->get("state:meta").value();
    auto meta = nlohmann::json::parse(kept);
    meta[std::string(field.key)] = static_cast<std::uint64_t>(field.limit) + 1;
    ASSERT_TRUE(store->put("state:meta", meta.dump()).ok());
    auto opened = ztest::open_chain_on_files(validator_set(), store, dir.str(), test_env(clock, log));
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().find(std::string(field.key) + ": not an unsigned integer"), std::string::npos)
        << opened.error();
    ASSERT_TRUE(store->put("state:meta", kept).ok());
  }
}

}  // namespace

namespace {

// The stored form is read by data directories already written: its members,
// their order and their forms stay as they are.
TEST_F(PersistedFields, TheStateIsStoredInItsKnownForm) {
  chain.payouts.royalty_pool = 12;
  chain.payouts.last_distribution_month = 202603;
  chain.ledger.vote_snapshots.taken = 4;
  ASSERT_TRUE(zchain::detail::commit_batch(chain, {}).ok());
  EXPECT_EQ(*store->get("state:meta").value(),
            "{\"format\":1,\"height\":1,\"royalty_pool\":\"12\",\"validator_monthly_pool\":\"0\","
            "\"total_volume\":\"100000000000000000000000000\",\"amm_zanvo_reserve\":\"999990000\","
            "\"amm_eur_reserve\":\"100001000010\","
            "\"last_price_block\":0,\"zwbtc_pool_zanvo_reserve\":\"500000000\",\"zwbtc_pool_btc_reserve\":\"1000000\","
            "\"zwbtc_total_supply\":\"0\",\"last_distribution_month\":202603,\"vesting_claimed\":\"0\","
            "\"price_count\":1,\"price_base\":0,\"vote_snapshots\":4}");
}

}  // namespace
