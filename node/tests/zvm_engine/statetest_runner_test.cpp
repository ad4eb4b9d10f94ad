// The state-test runner must notice a wrong root, a wrong logs hash and a missing refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "zvm_statetest/statetest.hpp"
#include "support/prerequisite.hpp"

namespace {

namespace fs = std::filesystem;
using zvm::statetest::CaseOutcome;

const std::string kFixture = std::string(ZANVO_SHARED_DIR) + "/tests/evm/GeneralStateTests/stExample/mergeTest.json";

// A file that cannot be opened gives an empty string rather than an error, so the caller checks
// first that the fixture exists.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Writes `text` to a fresh temporary file and answers its path.
std::string write_temp(const std::string& text, const std::string& name) {
  // The process id keeps test processes running side by side apart; `name` has to differ between
  // files of one process.
  const fs::path p = fs::temp_directory_path() / ("zvm_statetest_" + std::to_string(::getpid()) + "_" + name + ".json");
  // The unnamed stream closes at the end of the statement, so the text is on disk before the path
  // is returned.
  std::ofstream(p) << text;
  return p.string();
}

// Text without `from` comes back unchanged. The fixture would then still pass, and the expected
// failure below would expose the stale pattern.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(StateTestRunner, PassesAGoodFixtureAndCatchesBrokenExpectations) {
  ZTEST_REQUIRE(fs::exists(kFixture), "shared state tests absent: " << kFixture);
  const std::string original = read_all(kFixture);
  // The untouched fixture has to pass first; only then can a failure below be put down to the
  // edit.
  const auto good = zvm::statetest::run_file(kFixture, {});
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0].kind, CaseOutcome::Kind::passed) << good[0].reason;

  struct Case {
    const char* name;
    std::string text;
    // Only the start of the reason is fixed, since the rest may carry details of the run.
    const char* reason_start;
  } cases[] = {
      {"wrong root", replace_once(original, "0xd4f2185ab82a", "0xd4f2185ab82b"), "state root"},
      {"wrong logs", replace_once(original, "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347",
                                  "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49348"),
       "logs hash"},
      {"missing refusal", replace_once(original, "\"indexes\"", "\"expectException\" : \"TR_X\",\n\"indexes\""),
       "expected refusal"},
      {"unreadable", "{ not json", "unreadable fixture"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_temp(c.text, std::to_string(index++));
    const auto outcomes = zvm::statetest::run_file(path, {});
    // Removed ahead of the assertions, because a failing ASSERT leaves the function at once and
    // the file would stay behind.
    fs::remove(path);
    // Even a file that cannot be parsed must yield one outcome, or a broken fixture would vanish
    // from the totals.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, CaseOutcome::Kind::failed);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(outcomes[0].reason.rfind(c.reason_start, 0), 0u) << outcomes[0].reason;
  }
}

TEST(StateTestRunner, SkipListCasesCountAsSkipped) {
  ZTEST_REQUIRE(fs::exists(kFixture), "shared state tests absent: " << kFixture);
  const auto outcomes = zvm::statetest::run_file(kFixture, {{"mergeTest", "reason given"}});
  // A skipped case still appears in the list, carrying the reason from the skip list.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, CaseOutcome::Kind::skipped);
  EXPECT_EQ(outcomes[0].reason, "reason given");
}

}  // namespace
