#pragma once
// The independent ethers signer (node/tests/e2e_rpc/signer.mjs) that end-to-end
// tests use to sign requests the way a wallet would.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace ztest {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// Runs the signer script with `args`; its one line of output.
inline std::string signer(const std::string& args) {
  const std::string script = std::string(ZANVO_SOURCE_DIR) + "/node/tests/e2e_rpc/signer.mjs";
  const std::string command = "node " + shell_quote(script) + " " + args;
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    EXPECT_EQ(::pclose(pipe), 0) << out;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline bool have_ethers() {
  return std::ifstream(std::string(ZANVO_SOURCE_DIR) + "/node_modules/ethers/package.json").good();
}

}  // namespace ztest
