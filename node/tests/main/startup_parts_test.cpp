#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/capture_sink.hpp"
#include "support/env_guard.hpp"
#include "main/https_setup.hpp"
#include "main/panic.hpp"
#include "main/reach_out.hpp"

using namespace znode;

TEST(PanicReport, TwoWritesWithAndWithoutMessage) {
  auto [first, second] = panic_report_texts({std::string("lock poisoned"), "src/a.cpp", 12, 5});
  EXPECT_EQ(first, "\n[FATAL PANIC] panicked at src/a.cpp:12:5:\nlock poisoned\n");
  EXPECT_EQ(second, "[FATAL PANIC] at src/a.cpp:12:5\n");
  auto [bare, bare2] = panic_report_texts({std::nullopt, "b.cpp", 1, 2});
  EXPECT_EQ(bare, "\n[FATAL PANIC] panicked at b.cpp:1:2\n");
  EXPECT_EQ(bare2, "[FATAL PANIC] at b.cpp:1:2\n");
}

TEST(PeerReachOut, UpnpDecisionTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool disabled;
  };
  const Case cases[] = {
      {{}, false},
      {{{"SEED_PEERS", "   "}}, false},
      {{{"SEED_PEERS", "http://127.0.0.1:1"}}, true},
      {{{"FLY_APP_NAME", ""}}, true},
      {{{"KUBERNETES_SERVICE_HOST", "x"}}, true},
      {{{"DISABLE_UPNP", "TRUE"}}, true},
      {{{"DISABLE_UPNP", "1"}}, true},
      {{{"DISABLE_UPNP", "yes"}}, false},
      {{{"DISABLE_UPNP", "0"}}, false},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    for (const char* name : {"SEED_PEERS", "FLY_APP_NAME", "KUBERNETES_SERVICE_HOST", "DISABLE_UPNP"}) env.unset(name);
    for (const auto& [k, v] : c.env) env.set(k, v);
    EXPECT_EQ(upnp_disabled_by_env(), c.disabled) << (c.env.empty() ? "none" : c.env[0].first + "=" + c.env[0].second);
  }
}

TEST(PeerReachOut, HttpSyncPeerList) {
  struct Case {
    std::optional<std::string> seeds, peers_arg, primary, self;
    std::vector<std::string> want;
    bool primary_line;
  };
  const Case cases[] = {
      {"   ", std::nullopt, std::nullopt, std::nullopt, {}, false},
      {"http://127.0.0.1:1, http://127.0.0.1:2", "http://127.0.0.1:2", std::nullopt, std::nullopt,
       {"http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:2"}, false},
      {std::nullopt, std::nullopt, "http://127.0.0.1:18080", std::nullopt, {}, true},  // names this node
      {std::nullopt, std::nullopt, " http://127.0.0.1:5 ", std::nullopt, {"http://127.0.0.1:5"}, true},
      {"http://127.0.0.1:5", std::nullopt, "http://127.0.0.1:5", std::nullopt, {"http://127.0.0.1:5"}, true},
      {std::nullopt, std::nullopt, "http://127.0.0.1:5/", std::nullopt, {"http://127.0.0.1:5/"}, true},
      {std::nullopt, std::nullopt, "http://me:1", "http://me:1", {}, true},
      {std::nullopt, std::nullopt, "   ", std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    c.seeds ? env.set("SEED_PEERS", *c.seeds) : env.unset("SEED_PEERS");
    c.primary ? env.set("PRIMARY_NODE_URL", *c.primary) : env.unset("PRIMARY_NODE_URL");
    c.self ? env.set("SELF_NODE_URL", *c.self) : env.unset("SELF_NODE_URL");
    ztest::CaptureSink log;
    auto list = http_sync_peer_list(c.peers_arg, 18080, log);
    EXPECT_EQ(list, c.want) << c.seeds.value_or("-") << " / " << c.primary.value_or("-");
    EXPECT_EQ(log.out_lines().size(), c.primary_line ? 1u : 0u);
  }
}

// The probe is "ip:port"; anything that does not read as one gives
// "localhost", and a loopback probe routes from the loopback address.
TEST(PeerReachOut, LanAddressFromProbe) {
  struct Case {
    const char* probe;
    const char* address;
  } cases[] = {
      {"127.0.0.1:9", "127.0.0.1"},
      {"127.0.0.1", "localhost"},
      {"127.0.0.1:port", "localhost"},
      {"127.0.0.1:70000", "localhost"},
      {"host.example:9", "localhost"},
      {"", "localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(lan_address(c.probe), c.address) << c.probe;
}

// With both files present the starter decides: a refused port turns HTTPS off
// with the starter's line and start-up goes on; any other failure ends it.
TEST(HttpsSetup, BindFailureOnlyTurnsHttpsOff) {
  char name[] = "/tmp/znode-https-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(name);
  std::ofstream(dir / "cert.pem") << "x";
  std::ofstream(dir / "key.pem") << "x";
  HttpsSettings settings{(dir / "cert.pem").string(), (dir / "key.pem").string(), 8443};
  const std::string bind_line = "[HTTPS] Cannot bind port 8443: Address already in use (os error 98) — running HTTP only";
  struct Case {
    const char* what;
    ztypes::Status started;
    bool bound;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"served", {}, true, {}},
      {"port refused", ztypes::err(ztypes::ErrorCode::HttpsBindFailed, bind_line), false, {bind_line}},
  };
  for (const auto& c : cases) {
    ztest::CaptureSink log;
    HttpsOutcome out = https_setup(settings, [&](const HttpsSettings&) { return c.started; }, log);
    EXPECT_EQ(out.port, 8443) << c.what;
    EXPECT_TRUE(out.cert_flag) << c.what;
    EXPECT_EQ(out.bound, c.bound) << c.what;
    EXPECT_EQ(log.err_lines(), c.err) << c.what;
    EXPECT_TRUE(log.out_lines().empty()) << c.what;
  }
  // The wording of a bind failure without its code is not enough to go on.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ztest::CaptureSink log;
        (void)https_setup(settings, [&](const HttpsSettings&) -> ztypes::Status { return ztypes::err(bind_line); }, log);
      },
      testing::ExitedWithCode(1), "");
  std::filesystem::remove_all(dir);
}
