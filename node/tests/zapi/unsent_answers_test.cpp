// The bytes of answers waiting to be sent, counted per client and in all: a
// client holding nothing takes one answer of any size; past its share or the
// total an answer is refused and counts nothing; what an answer took comes
// back, whole, when its claim goes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "zapi/common/unsent_answers.hpp"

namespace {

TEST(UnsentAnswers, EachClientToItsShareAndAllToTheTotal) {
  auto account = std::make_shared<zapi::UnsentAnswers>(zapi::UnsentLimits{.per_client = 100, .in_all = 250});
  struct Step {
    const char* what;
    const char* client;     // takes, or with none: lets go of the claim `drop`
    std::size_t bytes = 0;  // taken by a new claim, or by the last one with `again`
    bool again = false;
    std::size_t drop = 0;
    bool taken = true;
    std::size_t held = 0;  // in all after the step
    std::size_t held_by_a = 0;
  };
  const Step steps[] = {
      {"a client holding nothing takes any size", "a", 150, false, 0, true, 150, 150},
      {"past its share", "a", 1, false, 0, false, 150, 150},
      {"another client beside it", "b", 60, false, 0, true, 210, 150},
      {"the same answer again (a batch), to its share exactly", "b", 40, true, 0, true, 250, 150},
      {"past the total, holding nothing", "c", 1, false, 0, false, 250, 150},
      {"the first claim goes", nullptr, 0, false, 0, true, 100, 0},
      {"then it fits", "c", 150, false, 0, true, 250, 0},
      {"b's one answer goes whole", nullptr, 0, false, 2, true, 150, 0},
      {"a takes again", "a", 100, false, 0, true, 250, 100},
  };
  std::vector<std::shared_ptr<zapi::UnsentAnswers::Claim>> claims;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.client) {
      claims.at(step.drop).reset();
    } else {
      if (!step.again) claims.push_back(account->claim(step.client));
      EXPECT_EQ(claims.back()->take(step.bytes), step.taken);
    }
    EXPECT_EQ(account->held(), step.held);
    EXPECT_EQ(account->held_by("a"), step.held_by_a);
  }
  claims.clear();
  EXPECT_EQ(account->held(), 0u);
  EXPECT_EQ(account->held_by("b"), 0u);
}

}  // namespace
