/*
 * Covers the two ways to a Config: default_config, which takes environment variables over built-in
 * defaults, and a TOML file read by parse_config_text or, from a path, load_config_file. They
 * treat PORT differently: default_config warns and falls back to 8080 on a bad text, while the
 * file parser returns an error. The rules for ports, integers, trimming and network names that lie
 * beneath are pinned in tests of their own. The parser tests take kGoodFile as it is, drop a line
 * with without(), or add text at its end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "config/env.hpp"
#include "config/network.hpp"
#include "support/capture_sink.hpp"
#include "support/env_guard.hpp"

using namespace config;

TEST(PortRule, Table) {
  // One plus sign and leading zeros are accepted, spaces are not. The large numbers guard against
  // wrapping: 65536 cut to 16 bits would be 0, a valid port, and the 20-digit text does not fit in
  // 64 bits either.
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"+8081", 8081}, {"0008081", 8081}, {"0", 0},  {"65535", 65535}, {"65536", std::nullopt},
      {"70000", std::nullopt}, {"-1", std::nullopt}, {"8081 ", std::nullopt}, {" 8081", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"80a", std::nullopt}, {"++1", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_port_text(text), want) << '"' << text << '"';
}

TEST(Env, InvalidUtf8CountsAsUnset) {
  EnvGuard env;
  env.set("ZNC_TEST_VAR", "\xff\xfe").set("ZNC_TEST_OK", "été");
  EXPECT_FALSE(env_text("ZNC_TEST_VAR"));
  EXPECT_EQ(env_text("ZNC_TEST_OK"), "été");
  // The digit in front must not be used: one bad byte makes the whole variable count as unset.
  env.set("PORT", "8\xff");
  EXPECT_FALSE(env_port("PORT"));
}

TEST(Env, UnicodeTrim) {
  EXPECT_EQ(trim_unicode("  \t a b \n"), "a b");
  // These spaces (U+00A0, U+3000, U+2003) take two or three bytes each in UTF-8, so trimming has
  // to go by whole characters, not by single bytes.
  EXPECT_EQ(trim_unicode("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(trim_unicode("   "), "");
  EXPECT_EQ(trim_unicode("é"), "é");
}

TEST(Network, TextsAndChainIds) {
  EXPECT_EQ(parse_network_text("mainnet"), NetworkKind::Mainnet);
  EXPECT_EQ(parse_network_text("testnet"), NetworkKind::Testnet);
  // The match is exact, in case and in spaces. "Mainnet", the spelling default_config puts in
  // Config::network, is therefore not accepted here.
  for (const char* bad : {"Mainnet", "mainnet ", "", "TESTNET", " testnet"}) EXPECT_FALSE(parse_network_text(bad)) << bad;
  EXPECT_EQ(chain_id_of(NetworkKind::Mainnet), 1383295057u);
  EXPECT_EQ(chain_id_of(NetworkKind::Testnet), 1383295058u);
}

TEST(DefaultConfig, Table) {
  struct Case {
    bool testnet;
    std::optional<std::string> port, p2p, data_dir;
    std::uint16_t api_port, p2p_port;
    std::string want_data_dir;
    bool warns;
  };
  // Without a usable P2P_PORT the port is derived from the API port, plus 1000 on mainnet and 1001
  // on testnet, modulo 65536: 65000 + 1000 = 66000, which wraps to 464. A bad P2P_PORT ("abc")
  // falls back to this without a warning; only PORT warns. An empty DATA_DIR counts as a value and
  // is kept, unlike an empty PORT.
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, std::nullopt, 8080, 9080, "./data", true},
      {true, std::nullopt, std::nullopt, std::nullopt, 8080, 9081, "./data", true},
      {false, "8081", std::nullopt, std::nullopt, 8081, 9081, "./data", false},
      {false, "+8081", std::nullopt, std::nullopt, 8081, 9081, "./data", false},
      {false, "0", std::nullopt, std::nullopt, 0, 1000, "./data", false},
      {false, "65000", std::nullopt, std::nullopt, 65000, 464, "./data", false},
      {true, "65000", std::nullopt, std::nullopt, 65000, 465, "./data", false},
      {false, "-1", std::nullopt, std::nullopt, 8080, 9080, "./data", true},
      {false, "8081 ", std::nullopt, std::nullopt, 8080, 9080, "./data", true},
      {false, "", std::nullopt, std::nullopt, 8080, 9080, "./data", true},
      {false, "70000", std::nullopt, std::nullopt, 8080, 9080, "./data", true},
      {false, "80a", std::nullopt, std::nullopt, 8080, 9080, "./data", true},
      {false, "8081", "abc", std::nullopt, 8081, 9081, "./data", false},
      {true, "8081", "7000", "", 8081, 7000, "", false},
      {false, "8081", std::nullopt, "/srv/zanvo", 8081, 9081, "/srv/zanvo", false},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    // The unset branch matters as much as the set one: a PORT from the surrounding shell would
    // otherwise reach the cases that expect none.
    c.port ? env.set("PORT", *c.port) : env.unset("PORT");
    c.p2p ? env.set("P2P_PORT", *c.p2p) : env.unset("P2P_PORT");
    c.data_dir ? env.set("DATA_DIR", *c.data_dir) : env.unset("DATA_DIR");
    ztest::CaptureSink log;
    Config cfg = default_config(c.testnet, log);
    std::string label = (c.testnet ? "test " : "main ") + c.port.value_or("<unset>");
    EXPECT_EQ(cfg.api_port, c.api_port) << label;
    EXPECT_EQ(cfg.p2p_port, c.p2p_port) << label;
    EXPECT_EQ(cfg.data_dir, c.want_data_dir) << label;
    auto lines = log.err_lines();
    if (c.warns) {
      // A fatal check, because the next line reads lines[0], which does not exist when nothing was
      // logged.
      ASSERT_EQ(lines.size(), 1u) << label;
      EXPECT_EQ(lines[0], "PORT env var not set or invalid, using default 8080");
    } else {
      EXPECT_TRUE(lines.empty()) << label;
    }
    EXPECT_TRUE(log.out_lines().empty());
    EXPECT_EQ(cfg.min_stake, c.testnet ? 100u : 1000u);
    EXPECT_EQ(cfg.initial_stake, 10000u);
    EXPECT_EQ(cfg.block_time, 86400u);
    EXPECT_EQ(cfg.network, c.testnet ? "Testnet" : "Mainnet");
    EXPECT_EQ(cfg.validator_address,
              c.testnet ? "0xabcdef1234567890abcdef1234567890abcdef12" : "0x1234567890abcdef1234567890abcdef12345678");
    EXPECT_TRUE(cfg.seed_nodes.empty());
    EXPECT_TRUE(cfg.evm_enabled);
    EXPECT_FALSE(cfg.node_key);
  }
}

TEST(IntegerText, FixedErrorTexts) {
  // A lone sign is an invalid digit; only the empty text has a message of its own. The last two
  // rows lie one step beyond the 64-bit limits on either side.
  const std::pair<std::string, std::string> bad[] = {
      {"", "cannot parse integer from empty string"},
      {"abc", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"8081 ", "invalid digit found in string"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
  };
  for (const auto& [text, msg] : bad) {
    auto r = parse_i64_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), msg) << text;
  }
  EXPECT_EQ(*parse_i64_text("9223372036854775807"), INT64_MAX);
  // The lowest value has no positive counterpart in 64 bits, so a parser that reads the digits as
  // a positive number and negates at the end would overflow here.
  EXPECT_EQ(*parse_i64_text("-9223372036854775808"), INT64_MIN);
  // Too big for a port but accepted at this stage: the 16-bit range is a separate check, which
  // gives an error naming api_port instead.
  EXPECT_EQ(*parse_i64_text("+0070000"), 70000);
}

namespace {
const char* kGoodFile = R"(network = "Mainnet"
genesis_block = "mainnet_genesis_hash"
seed_nodes = ["127.0.0.1:9000", "seed.example:9001"]
p2p_port = 9080
api_port = 9000
consensus = "ZSSP"
min_stake = 1000
block_time = 0
data_dir = "/var/zanvo"
validator_address = "0xabc"
initial_stake = 5000
evm_enabled = false
)";

// Returns kGoodFile minus the line of `key`. The key must be present: a failed search gives npos,
// and npos + 1 is 0, which would remove the first line instead.
std::string without(const std::string& key) {
  std::string text = kGoodFile;
  // The first line has no newline before it and needs its own test. For other keys the leading
  // "\n" ties the match to the start of a line, and the + 1 steps over that newline so it stays in
  // the text.
  size_t begin = text.rfind(key + " = ", 0) == 0 ? 0 : text.find("\n" + key + " = ") + 1;
  size_t end = text.find('\n', begin);
  return text.substr(0, begin) + text.substr(end + 1);
}
}  // namespace

TEST(ConfigFile, ReadsEveryField) {
  auto r = parse_config_text(kGoodFile, "node.toml", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->network, "Mainnet");
  EXPECT_EQ(r->seed_nodes, (std::vector<std::string>{"127.0.0.1:9000", "seed.example:9001"}));
  EXPECT_EQ(r->p2p_port, 9080);
  EXPECT_EQ(r->api_port, 9000);
  // Zero is kept as written and not taken for "unset"; the built-in default would be 86400. The
  // stake and evm_enabled also differ from their defaults, so these checks show that the file was
  // used.
  EXPECT_EQ(r->block_time, 0u);
  EXPECT_EQ(r->data_dir, "/var/zanvo");
  EXPECT_EQ(r->validator_address, "0xabc");
  EXPECT_EQ(r->initial_stake, 5000u);
  EXPECT_FALSE(r->evm_enabled);
  EXPECT_FALSE(r->node_key);
}

TEST(ConfigFile, Table) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> port_env;
    std::optional<std::string> error_has;  // nothing: accepted
    std::uint16_t api_port = 0;
  };
  const std::string good = kGoodFile;
  // PORT stands in for a missing api_port and overrides a present one. Once set it has to be
  // valid: "abc" and even the empty text are errors although the file has a good port. 70000
  // passes as an integer and fails only on the port range, hence the error that names api_port.
  const Case cases[] = {
      {"missing evm_enabled", without("evm_enabled"), std::nullopt, "missing field `evm_enabled`"},
      {"missing api_port, no PORT", without("api_port"), std::nullopt, "missing field `api_port`"},
      {"missing api_port, PORT", without("api_port"), "8081", std::nullopt, 8081},
      {"PORT replaces api_port", good, "8081", std::nullopt, 8081},
      {"PORT +8081", good, "+8081", std::nullopt, 8081},
      {"PORT abc", good, "abc", "invalid digit found in string"},
      {"PORT empty", good, "", "cannot parse integer from empty string"},
      {"PORT huge", good, "9223372036854775808", "number too large to fit in target type"},
      {"PORT out of u16", good, "70000", "api_port"},
      {"first missing in field order", without("network") + "", std::nullopt, "missing field `network`"},
      {"extra keys and table", good + "colour = 5\n[extra]\nx = [1, \"a\"]\n", std::nullopt, std::nullopt, 9000},
      {"optional keys absent", without("validator_address"), std::nullopt, std::nullopt, 9000},
      {"syntax error", good + "broken = \n", std::nullopt, "line 13"},
      {"duplicate key", good + "api_port = 1\n", std::nullopt, "line"},
  };
  for (const auto& c : cases) {
    auto r = parse_config_text(c.text, "node.toml", c.port_env);
    // Error cases look for a fragment of the message only; api_port is compared just for the
    // accepted ones.
    if (c.error_has) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find(*c.error_has), std::string::npos) << c.name << ": " << r.error();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->api_port, c.api_port) << c.name;
    }
  }
}

// Keys the node does not read are accepted and named at start in one line,
// with where the node takes a setting of that name; a file whose keys are all
// read gives no line.
TEST(ConfigFile, KeysTheNodeDoesNotReadAreNamed) {
  auto all_read = parse_config_text(std::string(kGoodFile) + "[bridge]\nproof_marker = \"m\"\n", "node.toml", std::nullopt);
  ASSERT_TRUE(all_read) << all_read.error();
  EXPECT_EQ(all_read->unread_keys, std::vector<std::string>{});
  EXPECT_EQ(unread_keys_line(*all_read, "node.toml"), std::nullopt);

  const std::string text = std::string(kGoodFile) +
                           "primary_node_url = \"http://127.0.0.1:8080\"\npeers = [\"http://127.0.0.1:8080\"]\n"
                           "[extra]\nx = 1\n[bridge]\nproof_marker = \"m\"\noracle = \"0xabc\"\n";
  auto r = parse_config_text(text, "node.toml", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bridge.proof_marker, "m");
  // The names come sorted, not in file order: peers stands after primary_node_url in the text. An
  // unread table is named once, without its keys, while an unread key inside [bridge] gets its
  // dotted path.
  EXPECT_EQ(r->unread_keys, (std::vector<std::string>{"bridge.oracle", "extra", "peers", "primary_node_url"}));
  // The path shown is the one passed to this call, not the name given to the parser. Only peers
  // and primary_node_url carry a hint on where to set them.
  EXPECT_EQ(unread_keys_line(*r, "/etc/zanvo/node.toml"),
            "⚠️  /etc/zanvo/node.toml : clé(s) que le nœud ne lit pas, sans effet : bridge.oracle, extra, peers (se "
            "donne par l'option --peers), primary_node_url (se donne par la variable PRIMARY_NODE_URL)");
}

TEST(ConfigFile, WrongKindsNameKeyAndType) {
  const std::pair<std::string, std::string> cases[] = {
      {"api_port = \"9000\"", "expected u16 for key `api_port`"},
      {"api_port = 70000", "invalid value: integer `70000`, expected u16 for key `api_port`"},
      {"min_stake = -1", "expected u64 for key `min_stake`"},
      {"seed_nodes = [1]", "expected a string for key `seed_nodes`"},
      {"seed_nodes = { a = 1 }", "expected a sequence for key `seed_nodes`"},
      {"evm_enabled = 1", "expected a boolean for key `evm_enabled`"},
      {"network = 5", "expected a string for key `network`"},
      {"initial_stake = 1.5", "expected u64 for key `initial_stake`"},
  };
  for (const auto& [line, want] : cases) {
    std::string key = line.substr(0, line.find(' '));
    // The good line has to go first, since a second line with the same key would fail as a
    // duplicate before its type mattered.
    std::string text = without(key) + line + "\n";
    auto r = parse_config_text(text, "node.toml", std::nullopt);
    ASSERT_FALSE(r) << line;
    EXPECT_NE(r.error().find(want), std::string::npos) << line << ": " << r.error();
  }
  // A bad value is reported before a missing key.
  auto r = parse_config_text(without("network") + "", "node.toml", "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid digit found in string");
  // The same holds for a number that parses but is out of range: with no PORT this text would give
  // the missing `network` error.
  r = parse_config_text(without("network") + "", "node.toml", "70000");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("api_port"), std::string::npos);
}

TEST(ConfigFile, FileErrors) {
  namespace fs = std::filesystem;
  // The process id keeps test runs on the same machine out of each other's files.
  auto dir = fs::temp_directory_path() / ("config-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  EnvGuard env;
  env.unset("PORT");
  auto missing = load_config_file((dir / "nope.toml").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  // The content is one long TOML comment, so nothing but its size can be refused. The stream is a
  // temporary that closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(dir / "big.toml") << std::string(kMaxConfigFileBytes + 10, '#');
  auto big = load_config_file((dir / "big.toml").string());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "file too large");

  // In UTF-8 the byte E9 opens a three-byte character, but a quote follows, so the text is not
  // valid UTF-8.
  std::ofstream(dir / "latin1.toml") << "network = \"caf\xe9\"\n";
  auto latin = load_config_file((dir / "latin1.toml").string());
  ASSERT_FALSE(latin);

  std::ofstream(dir / "good.toml") << kGoodFile;
  // default_config does read these two variables; both are set to values unlike the file's so that
  // any influence would show.
  env.set("DATA_DIR", "/elsewhere").set("P2P_PORT", "1234");
  auto good = load_config_file((dir / "good.toml").string());
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->data_dir, "/var/zanvo");  // the file alone decides
  EXPECT_EQ(good->p2p_port, 9080);
  fs::remove_all(dir);
}
