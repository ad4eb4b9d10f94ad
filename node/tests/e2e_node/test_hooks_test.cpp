// The test hooks live only in the test build of the program, never in the one shipped.
#include <gtest/gtest.h>

#include "support/node_process.hpp"

using namespace ztest;

TEST(ShippedProgram, IgnoresTestHooks) {
  NodeOptions options;
  options.env = {{"ZANVO_TEST_PANIC", "startup"}};
  options.binary = node_binary_path();
  NodeProcess node(std::move(options));
  ASSERT_TRUE(node.wait_for_stderr("[STARTUP] node fully ready", 30s)) << node.stderr_text();
  EXPECT_TRUE(node.running());
  EXPECT_EQ(node.stderr_text().find("[FATAL PANIC]"), std::string::npos) << node.stderr_text();
  EXPECT_EQ(node.get("/health").body, "OK");
}

TEST(ShippedProgram, HoldsNoHookNames) {
  std::string shipped = read_file(node_binary_path());
  ASSERT_FALSE(shipped.empty()) << node_binary_path();
  EXPECT_EQ(shipped.find("ZANVO_TEST_"), std::string::npos);
  // The same scan finds them where they are compiled in.
  EXPECT_NE(read_file(test_node_binary_path()).find("ZANVO_TEST_"), std::string::npos);
}
