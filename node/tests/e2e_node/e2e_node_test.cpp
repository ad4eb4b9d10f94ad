// End-to-end checks of the node program's start-up: the real binary on
// loopback ports with a temporary data directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"

using namespace ztest;
namespace fs = std::filesystem;

namespace {

// Index of the first line at or after `from` that begins with `prefix`, or npos. rfind with
// position 0 can match at the very start of a line alone, so a prefix found further in does not
// count. The line at `from` itself is looked at too, so a caller that passes back its last match
// is checking order, not distinct lines.
std::size_t index_of(const std::vector<std::string>& lines, std::string_view prefix, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return i;
  return std::string::npos;
}

// The stream is a temporary that ends with its statement, so the text is flushed and the file
// closed before the path is handed to a node. The folder must exist already, since opening a
// stream creates the file alone.
std::string write_config(const fs::path& dir, const std::string& name, const std::string& text) {
  fs::path p = dir / name;
  std::ofstream(p) << text;
  return p.string();
}

// A complete configuration. `extra` goes last, so callers can append optional keys, and
// evm_enabled is the last fixed key, so a test can cut the text there to lose just that one. The
// default block time is a day (86400 s), long enough that no second block falls due during a test.
// PORT, when set, takes the place of api_port.
std::string config_text(const fs::path& data_dir, const std::string& extra, int block_time = 86400) {
  return "network = \"Mainnet\"\ngenesis_block = \"g\"\nseed_nodes = []\np2p_port = 0\napi_port = 1\n"
         "consensus = \"ZSSP\"\nmin_stake = 100\nblock_time = " + std::to_string(block_time) +
         "\ndata_dir = \"" + data_dir.string() + "\"\nevm_enabled = true\n" + extra;
}

// A validator that seals a block on every tick (block time 0), its data
// under `dir`/data; answers the config file's path.
std::string validator_config(const TempDir& dir) {
  // The stake of 10000 is well over the min_stake of 100 in config_text, so registration passes.
  // The address is one of the two that the node replaces with its own, as
  // OnlyExactPlaceholderValidatorIsReplaced checks. The folder must outlive the node started on
  // this file.
  return write_config(dir.path(), "node.toml",
                      config_text(dir.path() / "data",
                                  "validator_address = \"0x1234567890abcdef1234567890abcdef12345678\"\n"
                                  "initial_stake = 10000\n",
                                  0));
}

// True when a listener can take 0.0.0.0:port now.
bool can_bind(std::uint16_t port) {
  // Without a socket the answer is false, the same as for a port that is taken.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Connections closed a moment ago can linger in TIME_WAIT on the port and make a plain bind
  // fail. With SO_REUSEADDR they no longer count, while a socket still listening there does, which
  // is what the question is about.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  // listen runs only once bind has succeeded, and both must pass. The socket is closed right after
  // either way, so the probe leaves the port free for the node that the caller starts on it next.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// "height" of GET /chain/info: the index of the newest block.
std::optional<long> chain_height(const NodeProcess& node) {
  // Empty when the request fails, the status is not 200 or the body holds no numeric height, so
  // callers assert on the result before reading it.
  auto r = node.get("/chain/info");
  std::smatch m;
  // The match keeps iterators into r.body, so the response has to stay in a named variable until
  // the number is read out of m.
  if (r.status != 200 || !std::regex_search(r.body, m, std::regex("\"height\":(\\d+)"))) return std::nullopt;
  return std::stol(m[1]);
}

}  // namespace

// Arguments are settled before anything is written to disk: help exits with 0 and its text on
// standard output, a usage error with 2 and its text on standard error, and neither makes the data
// directory.
TEST(NodeCommandLine, HelpAndUsageErrors) {
  {
    NodeProcess node({.args = {"--help"}});
    ASSERT_EQ(node.wait_exit(), 0);
    std::string out = node.stdout_text();
    for (const char* needle : {"Zanvo Network Chain Node", "-n", "--network", "NETWORK", "mainnet", "-c", "--config",
                               "CONFIG", "-p", "--peers", "PEERS", "Path to config file (TOML)"})
      EXPECT_NE(out.find(needle), std::string::npos) << needle;
    // The process line comes out before the arguments are looked at, so even a help run has it.
    // Being the only line shows that the start went no further.
    auto err = node.stderr_lines();
    ASSERT_EQ(err.size(), 1u) << node.stderr_text();
    EXPECT_EQ(err[0].rfind("[STARTUP] process started pid=", 0), 0u);
    EXPECT_FALSE(fs::exists(node.data_dir()));
  }
  // In turn: an unknown option, a stray word, an option without its value, and an option given
  // twice. Code 2 sets these apart from the 1 of a well-formed command line whose network or
  // configuration is refused.
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"start"}, {"--config"},
                                        {"-n", "a", "-n", "b"}}) {
    NodeProcess node({.args = args});
    EXPECT_EQ(node.wait_exit(), 2) << args[0];
    EXPECT_NE(node.stderr_text().find("Usage: zanvo-network-chain [OPTIONS]"), std::string::npos);
    EXPECT_NE(node.stderr_text().find("--help"), std::string::npos);
    EXPECT_TRUE(node.stdout_text().empty());
    EXPECT_FALSE(fs::exists(node.data_dir()));
  }
}

// Pins which network names are accepted, which source wins, and that the displayed name and the
// chain id both follow the final choice.
TEST(NodeCommandLine, NetworkChoice) {
  struct Case {
    // Empty optional and empty string differ here: the first adds no NETWORK to the options, the
    // second sets it to nothing, which the node refuses instead of falling back to its default.
    std::optional<std::string> env;
    std::vector<std::string> args;
    // When this is set the start must fail and the two fields below stay unused; when it is not,
    // the start must reach its banner and they are compared with it.
    std::optional<std::string> refused;  // the text in "Invalid network: {}."
    std::string display;
    std::string chain_id;
  };
  // Names are matched exactly, so a capital letter, an empty value and a trailing space are each
  // refused and quoted back unchanged. The fifth row has both sources: NETWORK=testnet beats -n
  // mainnet.
  const Case cases[] = {
      {"Mainnet", {}, "Mainnet", "", ""},
      {"", {}, "", "", ""},
      {"mainnet ", {}, "mainnet ", "", ""},
      {std::nullopt, {"-n", "Testnet"}, "Testnet", "", ""},
      {"testnet", {"-n", "mainnet"}, std::nullopt, "Testnet", "1383295058"},
      {std::nullopt, {"--network", "testnet"}, std::nullopt, "Testnet", "1383295058"},  // chain id follows the choice
      {std::nullopt, {}, std::nullopt, "Mainnet", "1383295057"},
  };
  for (const auto& c : cases) {
    NodeOptions o;
    o.args = c.args;
    if (c.env) o.env["NETWORK"] = *c.env;
    NodeProcess node(o);
    // Takes the option's value for the label, so a row with arguments needs at least two of them.
    // The fourth row reads "<unset> Testnet".
    std::string label = c.env.value_or("<unset>") + (c.args.empty() ? "" : " " + c.args[1]);
    if (c.refused) {
      ASSERT_EQ(node.wait_exit(), 1) << label;
      auto err = node.stderr_lines();
      // Just the process line and the refusal: the line that reports the port must not have been
      // reached.
      ASSERT_EQ(err.size(), 2u) << node.stderr_text();
      EXPECT_EQ(err[1], "Invalid network: " + *c.refused + ". Use 'mainnet' or 'testnet'.");
      EXPECT_FALSE(fs::exists(node.data_dir()));
    } else {
      // The data directory line comes after the name and the chain id in the banner, so once it
      // has arrived the two lines searched for below are in the captured output as well.
      ASSERT_TRUE(node.wait_for_stdout("   Data dir:", 20s)) << label << node.stderr_text();
      EXPECT_NE(node.stdout_text().find("🚀 Zanvo Network Chain — " + c.display + "\n   Chain ID: " + c.chain_id + "\n"),
                std::string::npos)
          << label << node.stdout_text();
    }
  }
}

// The port is taken before the data directory is made, so a start that could not serve leaves
// nothing on disk.
TEST(NodeStartup, BusyPortFailsBeforeDataDirectory) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick a free one, so the test cannot clash with other programs;
  // getsockname reads the choice back below.
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bound alone would not be enough: on Linux two sockets that both set SO_REUSEADDR may share a
  // port as long as neither listens. A listening socket makes the node's bind fail whatever
  // options it sets.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The kernel fills in the port in network byte order, so it is converted before it becomes text.
  std::string port = std::to_string(ntohs(addr.sin_port));

  NodeProcess node({.env = {{"PORT", port}}});
  EXPECT_EQ(node.wait_exit(), 1);
  auto err = node.stderr_lines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back().rfind("FATAL: cannot bind to 0.0.0.0:" + port + ": ", 0), 0u) << node.stderr_text();
  // The end of the line is the system's own reason, so only a stable part of "Address already in
  // use" is looked for.
  EXPECT_NE(err.back().find("in use"), std::string::npos) << err.back();
  EXPECT_FALSE(fs::exists(node.data_dir()));
  ::close(fd);
}

// One healthy start checked from outside: the order of its steps, the banner, the open-file limit,
// the health answer and the key file. A second start on the same directory must then show the same
// Node ID.
TEST(NodeStartup, NormalStartLinesBannerAndKeyFile) {
  // Declared outside the block so that it outlives the first node and can be compared with what
  // the second one prints.
  std::string node_id;
  TempDir shared;
  // Neither "nested" nor "data" exists yet, so the node has to create the parent folder too.
  fs::path data = shared.path() / "nested" / "data";
  {
    NodeProcess node({.data_dir = data});
    ASSERT_TRUE(node.wait_for_stderr("[STARTUP] node fully ready")) << node.stderr_text();
    const std::string p = std::to_string(node.port());
    const std::vector<std::string> expected = {
        "[STARTUP] process started pid=" + std::to_string(node.pid()),
        "[STARTUP] port=" + p + " network=mainnet",
        "[STARTUP] port " + p + " bound — TCP accepting connections",
        "[STARTUP] init consensus...",
        "[STARTUP] init storage...",
        "[STARTUP] init chain...",
        "[STARTUP] init net...",
        "[STARTUP] router built, handing listener to full server...",
        "[STARTUP] serving on 0.0.0.0:" + p,
        "[STARTUP] HTTP server spawned — port " + p + " accepting connections",
        "[STARTUP] node fully ready",
    };
    // Other lines on standard error may fall in between, so they are filtered out first. Comparing
    // the whole list then catches a step that is missing, added, repeated or out of order.
    std::vector<std::string> startup;
    for (const auto& l : node.stderr_lines())
      if (l.rfind("[STARTUP] ", 0) == 0) startup.push_back(l);
    EXPECT_EQ(startup, expected);
    EXPECT_EQ(node.stderr_text().find("PORT env var not set"), std::string::npos);

    auto out = node.stdout_lines();
    // The rule character takes several bytes in UTF-8, so it is appended 55 times as a string; the
    // std::string constructor that repeats a char cannot do it.
    std::string sep;
    for (int i = 0; i < 55; ++i) sep += "═";
    std::size_t b = index_of(out, sep);
    ASSERT_NE(b, std::string::npos) << node.stdout_text();
    // Guards the reads of out[b + 1] to out[b + 5] below: the banner is five lines after its
    // opening rule, the last of them the closing rule.
    ASSERT_GT(out.size(), b + 5);
    EXPECT_EQ(out[b + 1], "🚀 Zanvo Network Chain — Mainnet");
    EXPECT_EQ(out[b + 2], "   Chain ID: 1383295057");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out[b + 3], m, std::regex("   Node ID:  (zPub[0-9a-f]{40})"))) << out[b + 3];
    node_id = m[1];
    EXPECT_EQ(out[b + 4], "   Data dir: " + data.string());
    EXPECT_EQ(out[b + 5], sep);
    // Dropping the four characters of "zPub" leaves the 40 hex digits, which after "0x" form the
    // address that the node gives its validator when none is configured.
    std::string evm = "0x" + node_id.substr(4);
    std::size_t prev = b;
    for (const std::string& line : {std::string("🌐 Genesis hash: zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293"),
                                    "✅ Validator registered: " + evm + " (stake: 10000 ZANVO)",
                                    std::string("⛏️  Production de blocs: heartbeat toutes les 1j + batch tx (grâce 10s, max 100 tx)"),
                                    "   Validateur: " + evm, "🌍 API server:  http://0.0.0.0:" + p,
                                    std::string("ℹ️  UPnP désactivé (DISABLE_UPNP)"),
                                    std::string("ℹ️  Mode standalone — pas de peers configurés"),
                                    std::string("🎯 Nœud prêt ! N'importe qui peut rejoindre ce réseau:")}) {
      // Each search starts where the last line was found, so the lines must come in this order.
      // When one is absent `prev` stays put, and the later ones are still checked from the last
      // good place.
      std::size_t at = index_of(out, line, prev);
      EXPECT_NE(at, std::string::npos) << line;
      if (at != std::string::npos) prev = at;
    }
    // Only lines that hold: no HTTPS runs, no bridge is set up, no relay or container here.
    for (const char* untrue : {"   HTTPS → ", "🌉 Bridge:", "relay/container"})
      EXPECT_EQ(node.stdout_text().find(untrue), std::string::npos) << untrue;
    // The soft open-file limit was raised to the hard one.
    std::string limits = read_file("/proc/" + std::to_string(node.pid()) + "/limits");
    std::smatch lm;
    // The row lists the soft limit first and the hard one second. It is read through /proc while
    // the node is still running, because the entry goes away with the process.
    ASSERT_TRUE(std::regex_search(limits, lm, std::regex("Max open files\\s+(\\S+)\\s+(\\S+)")));
    EXPECT_EQ(lm[1], lm[2]);
    auto health = node.get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "OK");

    struct stat st {};
    ASSERT_EQ(::stat((data / "node_key").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: the owner may read and write,
    // group and others have no access at all.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 156);
    EXPECT_EQ(node.stdout_text().find("zSec"), std::string::npos);
    EXPECT_EQ(node.stderr_text().find("zSec"), std::string::npos);
  }
  // The block above has ended, so the first node has let go of the store, which two nodes cannot
  // share. The same identity now shows that the key was read back from the file and not made anew.
  NodeProcess again({.data_dir = data});
  ASSERT_TRUE(again.wait_for_stdout("   Node ID:")) << again.stderr_text();
  EXPECT_NE(again.stdout_text().find("   Node ID:  " + node_id + "\n"), std::string::npos);
}

// The bridge line appears once lock-and-mint can take a proof; the marker
// itself is never printed.
TEST(NodeStartup, BridgeLineOnlyWithItsProofMarker) {
  // The marker in the environment is all this start adds to a default one;
  // NormalStartLinesBannerAndKeyFile checks the other half, that without it no bridge line is
  // printed.
  NodeProcess node({.env = {{"BRIDGE_PROOF_MARKER", "marker-never-printed"}}});
  ASSERT_TRUE(node.wait_for_stderr("[STARTUP] node fully ready")) << node.stderr_text();
  EXPECT_NE(index_of(node.stdout_lines(), "🌉 Bridge:     JSON-RPC bridge_lock_and_mint/burn_and_unlock ✅ ACTIVE"),
            std::string::npos)
      << node.stdout_text();
  // Both streams are joined so that a single search covers everything the node wrote.
  EXPECT_EQ((node.stdout_text() + node.stderr_text()).find("marker-never-printed"), std::string::npos);
}

TEST(NodeStartup, MalformedKeyFile) {
  TempDir dir;
  // The folder has to be there before the key file can be written into it, and the node then finds
  // a directory that already holds a key.
  fs::create_directories(dir.path() / "data");
  std::ofstream(dir.path() / "data" / "node_key") << "just-one-part";
  NodeProcess node({.data_dir = dir.path() / "data"});
  EXPECT_EQ(node.wait_exit(), 1);
  EXPECT_EQ(node.stderr_lines().back(), "Invalid node key format");
  // The key is read before the banner gives the Node ID, so a key that cannot be parsed yields no
  // identity at all, not a fresh one.
  EXPECT_EQ(node.stdout_text().find("Node ID"), std::string::npos);
}

// Whatever is wrong with the configuration, the start ends with code 1, and its last line names
// the file and the cause. PORT is read as part of loading, so a bad value there is reported as a
// failure of the file.
TEST(NodeStartup, BadConfigurationFiles) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  struct Case {
    std::string name;
    std::string text;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string error;
  };
  // The second row cuts the full text just before evm_enabled, so that field alone is absent. In
  // the range row 70000 is a valid number but over 65535, the highest port; the error names
  // api_port although the value came from PORT.
  const Case cases[] = {
      {"no_evm.toml", "network = \"x\"\n", {}, {"PORT"}, "missing field `genesis_block`"},
      {"evm.toml", config_text(data, "").substr(0, config_text(data, "").find("evm_enabled")), {}, {},
       "missing field `evm_enabled`"},
      {"port_abc.toml", config_text(data, ""), {{"PORT", "abc"}}, {}, "invalid digit found in string"},
      {"port_empty.toml", config_text(data, ""), {{"PORT", ""}}, {}, "cannot parse integer from empty string"},
      {"range.toml", config_text(data, ""), {{"PORT", "70000"}}, {}, "api_port"},
      {"syntax.toml", "network = [\n", {}, {}, "line"},
  };
  for (const auto& c : cases) {
    std::string path = write_config(dir.path(), c.name, c.text);
    NodeOptions o{.args = {"--config", path}, .env = c.env, .unset_env = c.unset};
    NodeProcess node(o);
    EXPECT_EQ(node.wait_exit(), 1) << c.name;
    auto err = node.stderr_lines();
    ASSERT_FALSE(err.empty()) << c.name;
    std::string prefix = "Failed to load config from " + path + ": ";
    // The prefix must open the line, while the cause may stand anywhere after it, since the parser
    // can add details such as a position.
    EXPECT_EQ(err.back().rfind(prefix, 0), 0u) << err.back();
    EXPECT_NE(err.back().find(c.error), std::string::npos) << err.back();
    EXPECT_FALSE(fs::exists(node.data_dir()));
  }
  // A file that does not exist takes the same exit, here with the system's own error text.
  NodeProcess missing({.args = {"-c", (dir.path() / "absent.toml").string()}});
  EXPECT_EQ(missing.wait_exit(), 1);
  EXPECT_NE(missing.stderr_text().find("No such file or directory"), std::string::npos);
}

TEST(NodeStartup, EarlyClientIsAnsweredNotRefused) {
  // The delay holds the start-up between binding the port and starting the server, which leaves
  // about three seconds for a client to arrive too early. The request's 60 s timeout leaves room
  // for the rest of the start.
  NodeProcess node({.env = {{"ZANVO_TEST_SERVE_DELAY_MS", "3000"}}});
  ASSERT_TRUE(node.wait_for_stderr("[STARTUP] port " + std::to_string(node.port()) + " bound", 20s));
  // The server is not spawned yet: the connection waits in the listen queue,
  // and is answered once it is.
  EXPECT_EQ(node.stderr_text().find("[STARTUP] HTTP server spawned"), std::string::npos);
  auto r = node.get("/health", 60s);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "OK");
  // The line may reach the reader of the node's output after the answer.
  EXPECT_TRUE(node.wait_for_stderr("[STARTUP] HTTP server spawned", 20s)) << node.stderr_text();
}

// With a block time of 0 a heartbeat is due on every tick. The test checks the spacing by the
// blocks' own dates, and the numbering by the lines printed.
TEST(NodeBlockProduction, HeartbeatEveryTickWithBlockTimeZero) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  std::string path = validator_config(dir);
  NodeProcess node({.args = {"-c", path}, .env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "200"}}});
  ASSERT_TRUE(node.wait_for_stdout("heartbeat toutes les 0s", 20s)) << node.stderr_text();
  // The space after the number matters in these waits: without it "#3" would also be found in
  // "#30".
  ASSERT_TRUE(node.wait_for_stdout("💓 Heartbeat bloc #3 ", 60s)) << node.stdout_text() << node.stderr_text();
  // A tick (3 s) apart by the node's own clock, which dates its blocks.
  auto seconds_of = [&](int index) {
    // Index 3 becomes the parameters ["0x3", false], where false asks for the block without its
    // full transactions. The timestamp comes back as hex text, so its "0x" is cut off before it is
    // read in base 16.
    const auto block = rpc_call(node, "eth_getBlockByNumber", fmt::format(R"(["0x{:x}", false])", index));
    return std::stoll(block["result"].value("timestamp", "0x0").substr(2), nullptr, 16);
  };
  // Dates are whole seconds, so blocks slightly less than a tick apart can differ by 2: made at
  // 10.0 and 12.9, they are dated 10 and 12. There is no upper bound, because a busy machine may
  // stretch a tick.
  EXPECT_GE(seconds_of(3) - seconds_of(2), 2);
  auto out = node.stdout_lines();
  std::vector<int> beats;
  for (const auto& l : out) {
    std::smatch m;
    if (std::regex_match(l, m, std::regex("💓 Heartbeat bloc #(\\d+) \\(chaîne vivante\\)"))) beats.push_back(std::stoi(m[1]));
  }
  // Block 1 is the initial block made at start-up and has a line of its own, so the heartbeats
  // begin at 2. Having waited for number 3, at least two must be in the list.
  ASSERT_GE(beats.size(), 2u);
  // Each number must be the one before plus one, which rules out a gap as well as a block
  // announced twice.
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_EQ(beats[i], beats[i - 1] + 1);
  EXPECT_NE(node.stdout_text().find("📦 Bloc initial produit au démarrage (chaîne fraîche, height=1)"), std::string::npos);
}

TEST(NodeBlockProduction, HeightOverHttpGrows) {
  TempDir dir;
  std::string path = validator_config(dir);
  NodeProcess node({.args = {"-c", path}, .env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "200"}}});
  ASSERT_TRUE(node.wait_for_stdout("💓 Heartbeat bloc #2 ", 20s)) << node.stdout_text() << node.stderr_text();
  auto before = chain_height(node);
  ASSERT_TRUE(before) << node.stderr_text();
  // At least 2, not exactly 2: another block may be sealed between the line and the request.
  EXPECT_GE(*before, 2);
  // The target is worked out from the height just read, not fixed, because the chain may already
  // have moved on. With a height of 2 it waits for heartbeat 3, and the second reading must then
  // be higher.
  ASSERT_TRUE(node.wait_for_stdout("💓 Heartbeat bloc #" + std::to_string(*before + 1) + " ", 20s));
  auto after = chain_height(node);
  ASSERT_TRUE(after) << node.stderr_text();
  EXPECT_GT(*after, *before);
  EXPECT_TRUE(node.running());
}

// A stake of 5 is under the min_stake of 100 in config_text. The refusal is reported but does not
// end the start: block production is still announced, under the configured address.
TEST(NodeBlockProduction, StakeBelowMinimumStillProduces) {
  TempDir dir;
  std::string path = write_config(dir.path(), "node.toml",
                                  config_text(dir.path() / "data", "validator_address = \"0xabc\"\ninitial_stake = 5\n"));
  NodeProcess node({.args = {"-c", path}});
  ASSERT_TRUE(node.wait_for_stderr("[STARTUP] node fully ready", 20s)) << node.stderr_text();
  // The newline on both sides makes this a whole line, not the tail of a longer message.
  EXPECT_NE(node.stderr_text().find("\nFailed to register validator: Stake too low\n"), std::string::npos)
      << node.stderr_text();
  EXPECT_EQ(node.stdout_text().find("✅ Validator registered"), std::string::npos);
  EXPECT_NE(node.stdout_text().find("⛏️  Production de blocs: heartbeat toutes les 1j"), std::string::npos);
  EXPECT_NE(node.stdout_text().find("   Validateur: 0xabc\n"), std::string::npos);
}

TEST(NodeStartup, SecondNodeOnSameDataDirectoryStops) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  NodeProcess first({.data_dir = data});
  // The second node may start only once the first is ready, and so holds the lock of the store;
  // otherwise either of them could win it.
  ASSERT_TRUE(first.wait_for_stderr("[STARTUP] node fully ready", 20s)) << first.stderr_text();
  NodeProcess second({.data_dir = data});
  EXPECT_EQ(second.wait_exit(), 1);
  auto err = second.stderr_lines();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back(), "Failed to initialize storage: another node is using the data directory " + data.string() +
                            " (it holds the lock of the store there): stop that node first, or start this one on "
                            "another data directory")
      << second.stderr_text();
  // The refused start must not have disturbed the owner of the directory, which has to go on
  // answering.
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.get("/health").body, "OK");
}

TEST(NodeBlockProduction, NoValidatorNoBlocks) {
  TempDir dir;
  // A block time of 0 would give a heartbeat on every tick if there were a validator, so silence
  // here can only come from its absence.
  std::string path = write_config(dir.path(), "node.toml", config_text(dir.path() / "data", "", 0));
  NodeProcess node({.args = {"-c", path}, .env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "100"}}});
  ASSERT_TRUE(node.wait_for_stderr("[STARTUP] node fully ready", 20s)) << node.stderr_text();
  EXPECT_NE(node.stdout_text().find("ℹ️  Pas de validateur configuré — production de blocs désactivée"),
            std::string::npos);
  // Longer than the 100 ms initial wait and one 3 s tick together, so a first block or a heartbeat
  // would have been printed by now.
  std::this_thread::sleep_for(4s);
  std::string out = node.stdout_text();
  for (const char* never : {"⛏️", "💓", "📦", "Validateur:"}) EXPECT_EQ(out.find(never), std::string::npos) << never;
}

// run.sh from a copy of the project's scripts, so the test changes nothing in
// the source tree: its package check is the real one (everything is installed
// by then, and the npm stamp is fresh), the build is stood in for by a cmake
// that records its arguments, writes the configured folder's two files and
// puts the node program built here in place.
TEST(RunScript, BuildsAndStartsATestnetNodeConfiguringOnce) {
  const fs::path source = ZANVO_SOURCE_DIR;
  ZTEST_REQUIRE(fs::exists(source / "run.sh"), "run.sh not found in " << source);
  TempDir copy;
  const fs::path root = copy.path() / "project";
  fs::create_directories(root / "node_modules");
  fs::copy_file(source / "run.sh", root / "run.sh");
  fs::copy(source / "scripts", root / "scripts", fs::copy_options::recursive);
  for (const char* file : {"package.json", "package-lock.json"})
    if (fs::exists(source / file)) fs::copy_file(source / file, root / file);
  // Made after the package files are copied, so it is no older than they are. The check below that
  // no npm install ran depends on it.
  std::ofstream(root / "node_modules" / ".install-stamp") << "";
  const fs::path bin = copy.path() / "bin", log = copy.path() / "cmake.log";
  fs::create_directories(bin);
  // For "-S . -B build ..." the fourth argument is the folder to configure, and for "--build build
  // ..." the second is the folder to build in. Arguments are appended to the log, one line a call,
  // so the log covers all the starts in order.
  std::ofstream(bin / "cmake") << "#!/bin/sh\n"
                                  "echo \"$*\" >> '" << log.string() << "'\n"
                                  "if [ \"$1\" = -S ]; then mkdir -p \"$4\" && touch \"$4/build.ninja\" \"$4/CMakeCache.txt\"; fi\n"
                                  "if [ \"$1\" = --build ]; then\n"
                                  "  mkdir -p \"$2/node/src/main\" && cp '" << node_binary_path().string()
                               << "' \"$2/node/src/main/zanvo-network-chain\"\n"
                                  "fi\n";
  // The execute bit is what lets a search of PATH pick this file.
  fs::permissions(bin / "cmake", fs::perms::owner_all);
  // Someone working in the source tree may have a data folder there already, so what is checked
  // later is that its presence has not changed, not that it is absent.
  const bool source_had_data = fs::exists(source / "data");

  const ztest::NodeOptions run_script{.env = {{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"JOBS", "2"}},
                                      .unset_env = {"NETWORK", "DATA_DIR", "BUILD_DIR", "DISABLE_UPNP"},
                                      .binary = root / "run.sh"};
  // Held by pointer so that reset() can stop the node at a chosen moment: the next start uses the
  // same data directory and needs the store released.
  auto node = std::make_unique<NodeProcess>(run_script);
  ASSERT_TRUE(node->wait_for_health(120s)) << node->stdout_text() << node->stderr_text();
  const std::string out = node->stdout_text();
  EXPECT_NE(out.find("Starting the node: network testnet, data in " + (root / "data").string() +
                     ", listening on 0.0.0.0:" + std::to_string(node->port()) + " (http://127.0.0.1:" +
                     std::to_string(node->port()) + "/), UPnP off"),
            std::string::npos)
      << out;
  // A local test network asks no router to open its ports.
  ASSERT_TRUE(node->wait_for_stdout("ℹ️  UPnP désactivé (DISABLE_UPNP)")) << node->stdout_text();
  EXPECT_NE(out.find("🚀 Zanvo Network Chain — Testnet"), std::string::npos);
  EXPECT_TRUE(fs::exists(root / "data" / "node_key"));
  const std::string configure = "-S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release\n";
  const std::string build = "--build build --target zanvo-network-chain -j 2\n";
  // The whole log is compared, so an extra cmake call or a changed argument fails the test, not
  // just a missing one.
  EXPECT_EQ(read_file(log), configure + build);
  EXPECT_EQ(fs::exists(source / "data"), source_had_data);
  EXPECT_EQ(out.find("install-deps: npm install"), std::string::npos) << out;

  // Started again on its configured folder: built (the build re-runs CMake by
  // itself when a CMakeLists changed), not configured a second time.
  node.reset();
  node = std::make_unique<NodeProcess>(run_script);
  ASSERT_TRUE(node->wait_for_health(120s)) << node->stdout_text() << node->stderr_text();
  // The log still holds the first start's two lines; the second start added one build line and no
  // configure line.
  EXPECT_EQ(read_file(log), configure + build + build);
  node.reset();

  // Its arguments go to the node; the network is the test network unless
  // NETWORK or the command line names one (NETWORK winning, as in the node).
  // Each start on a data directory of its own; a configuration file names its own.
  const auto data = [&](int n) { return (copy.path() / ("data-" + std::to_string(n))).string(); };
  // The folder named in this file, data(9), is used by the last case of the table and again by the
  // refusal further down, which needs that case to have run first.
  const fs::path toml = copy.path() / "node.toml";
  std::ofstream(toml) << "network = \"testnet\"\ngenesis_block = \"testnet_genesis_hash\"\nseed_nodes = []\n"
                      << "p2p_port = " << ztest::free_port() << "\napi_port = 1\nconsensus = \"ZSSP\"\nmin_stake = 100\n"
                      << "block_time = 86400\ndata_dir = \"" << data(9) << "\"\nevm_enabled = true\n";
  struct NetworkCase {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // shown_data is what the script announces and data_dir what the node's banner shows. They
    // differ when a configuration file is given: the script then points at the file, and the node
    // prints the folder itself.
    std::string network, shown_data, data_dir;
  };
  // The first three rows are the same option written apart, with an equals sign and run together,
  // and the script must read all of them as the node does. In the fifth NETWORK=testnet beats
  // --network mainnet. The last row names no network outside the file.
  const NetworkCase cases[] = {
      {{"-n", "mainnet"}, {{"DATA_DIR", data(0)}}, "Mainnet", data(0), data(0)},
      {{"--network=mainnet"}, {{"DATA_DIR", data(1)}}, "Mainnet", data(1), data(1)},
      {{"-nmainnet"}, {{"DATA_DIR", data(2)}}, "Mainnet", data(2), data(2)},
      {{}, {{"NETWORK", "mainnet"}, {"DATA_DIR", data(3)}}, "Mainnet", data(3), data(3)},
      {{"--network", "mainnet"}, {{"NETWORK", "testnet"}, {"DATA_DIR", data(4)}}, "Testnet", data(4), data(4)},
      {{"--config", toml.string()}, {}, "Testnet", "the data_dir of " + toml.string(), data(9)},
  };
  for (const auto& c : cases) {
    ztest::NodeOptions options = run_script;
    options.args = c.args;
    // Replaces the list taken from run_script: NETWORK and DATA_DIR are unset only when the row
    // does not give them, so that a row's own value is not removed again.
    options.unset_env = {"BUILD_DIR", "DISABLE_UPNP"};
    for (const char* name : {"NETWORK", "DATA_DIR"})
      if (!c.env.contains(name)) options.unset_env.push_back(name);
    for (const auto& [name, value] : c.env) options.env[name] = value;
    NodeProcess started(options);
    // A row without arguments must set NETWORK, because at() throws when the name is absent.
    const std::string what = c.args.empty() ? "NETWORK=" + c.env.at("NETWORK") : c.args.front();
    ASSERT_TRUE(started.wait_for_health(120s)) << what << "\n" << started.stdout_text() << started.stderr_text();
    const std::string out = started.stdout_text();
    std::string lower = c.network;
    // The script prints the network in lower case and the node with a capital. The cast to
    // unsigned char is needed because tolower is undefined for negative values other than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& line : {"Starting the node: network " + lower + ", data in " + c.shown_data + ",",
                                    "🚀 Zanvo Network Chain — " + c.network, "   Data dir: " + c.data_dir + "\n"})
      EXPECT_NE(out.find(line), std::string::npos) << what << ": " << line << "\n" << out;
  }

  // Without PORT the script leaves the port to the file: its api_port is served.
  const std::uint16_t api_port = ztest::free_port();
  const fs::path own_port = copy.path() / "own-port.toml";
  std::ofstream(own_port) << "network = \"testnet\"\ngenesis_block = \"g\"\nseed_nodes = []\n"
                          << "p2p_port = " << ztest::free_port() << "\napi_port = " << api_port
                          << "\nconsensus = \"ZSSP\"\nmin_stake = 100\nblock_time = 86400\ndata_dir = \"" << data(12)
                          << "\"\nevm_enabled = true\n";
  ztest::NodeOptions from_file = run_script;
  from_file.args = {"--config", own_port.string()};
  // PORT is on the list this time, so neither the script nor the node is given one and api_port
  // from the file decides.
  from_file.unset_env = {"NETWORK", "BUILD_DIR", "DISABLE_UPNP", "PORT"};
  {
    NodeProcess on_its_port(from_file);
    ASSERT_TRUE(on_its_port.wait_for_stderr("[STARTUP] node fully ready", 120s))
        << on_its_port.stdout_text() << on_its_port.stderr_text();
    EXPECT_NE(on_its_port.stdout_text().find("Starting the node: network testnet, data in the data_dir of " +
                                             own_port.string() + ", listening on the api_port of " + own_port.string() +
                                             ", UPnP off"),
              std::string::npos)
        << on_its_port.stdout_text();
    EXPECT_NE(on_its_port.stderr_text().find("[STARTUP] port=" + std::to_string(api_port) + " network=testnet\n"),
              std::string::npos)
        << on_its_port.stderr_text();
    // The address is built from api_port, since here the file chose the port that is served.
    EXPECT_EQ(ztest::http_get("http://127.0.0.1:" + std::to_string(api_port) + "/health").body, "OK");
  }

  // The file's folder is now the test network's: started on the main
  // network it stops, pointing at the file's data_dir (DATA_DIR is not
  // read), and once the file names another folder the same command serves.
  ztest::NodeOptions mainnet = run_script;
  // The file still says testnet and -n mainnet overrides it, so the start meets a folder recorded
  // for the other network. DATA_DIR names a folder of its own to prove that it is not read:
  // data(10) must not exist afterwards.
  mainnet.args = {"-n", "mainnet", "--config", toml.string()};
  mainnet.env["DATA_DIR"] = data(10);
  mainnet.unset_env = {"NETWORK", "BUILD_DIR", "DISABLE_UPNP"};
  NodeProcess refused(mainnet);
  EXPECT_EQ(refused.wait_exit(120s), 1) << refused.stdout_text() << refused.stderr_text();
  EXPECT_NE(refused.stderr_text().find("Set data_dir in " + toml.string() + " to another folder for Mainnet"),
            std::string::npos)
      << refused.stderr_text();
  EXPECT_FALSE(fs::exists(data(10)));
  // Only the folder's path is swapped, from data(9) to data(11); replace copes with the one
  // character more. The network line stays as it is, so the same command must now serve mainnet on
  // a new folder.
  std::string text = read_file(toml);
  text.replace(text.find(data(9)), data(9).size(), data(11));
  std::ofstream(toml, std::ios::trunc) << text;
  NodeProcess moved(mainnet);
  ASSERT_TRUE(moved.wait_for_health(120s)) << moved.stdout_text() << moved.stderr_text();
  for (const std::string& line : {std::string("🚀 Zanvo Network Chain — Mainnet"), "   Data dir: " + data(11) + "\n"})
    EXPECT_NE(moved.stdout_text().find(line), std::string::npos) << line << "\n" << moved.stdout_text();
}

// The same kind of fatal error has two outcomes: on the start-up sequence it ends the process with
// code 101, and in a task it is reported while the node goes on serving.
TEST(NodeFatalErrors, StartupPathExits101TaskFailureKeepsServing) {
  {
    NodeProcess node({.env = {{"ZANVO_TEST_PANIC", "startup"}}});
    EXPECT_EQ(node.wait_exit(), 101);
    std::string err = node.stderr_text();
    // Line and column are matched as any digits, so edits to the source file do not break the
    // test. The report must give the place twice, once ahead of the message and once after it.
    std::regex report("\n\\[FATAL PANIC\\] panicked at [^\n]*startup\\.cpp:\\d+:\\d+:\ntest: fatal error on the start-up "
                      "sequence\n\\[FATAL PANIC\\] at [^\n]*startup\\.cpp:\\d+:\\d+\n");
    EXPECT_TRUE(std::regex_search(err, report)) << err;
  }
  NodeProcess node({.env = {{"ZANVO_TEST_PANIC", "task"}}});
  ASSERT_TRUE(node.wait_for_stderr("test: fatal error in a task", 20s)) << node.stderr_text();
  EXPECT_NE(node.stderr_text().find("[FATAL PANIC] at "), std::string::npos);
  EXPECT_TRUE(node.running());
  EXPECT_EQ(node.get("/health").body, "OK");
}

// The first start writes the lock. Once its block ends and the store is released, the lock is
// replaced, and each later start has to notice that before its network step.
TEST(NodeStartup, GenesisLockViolationExitsOne) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  {
    NodeProcess first({.data_dir = data});
    ASSERT_TRUE(first.wait_for_stderr("[STARTUP] node fully ready", 20s)) << first.stderr_text();
  }
  ASSERT_TRUE(fs::exists(data / "genesis.lock"));
  // Another genesis, and a lock that is not UTF-8 text: both stop the node and leave the file as it was.
  for (const std::string lock : {std::string("zTx0000000000000000000000000000000000000000000000000000000000000000"),
                                 std::string("zTx\xff\xfe")}) {
    // Truncating replaces what the previous round left, so the rounds do not depend on each other.
    // Binary mode keeps the bytes as given, among them 0xff and 0xfe, which cannot occur in UTF-8.
    std::ofstream(data / "genesis.lock", std::ios::trunc | std::ios::binary) << lock;
    NodeProcess again({.data_dir = data});
    EXPECT_EQ(again.wait_exit(), 1);
    // The violation is an ordinary refusal with code 1, not the fatal report that goes with code
    // 101.
    EXPECT_EQ(again.stderr_text().find("[FATAL PANIC]"), std::string::npos);
    EXPECT_EQ(again.stderr_text().find("[STARTUP] init net..."), std::string::npos);
    EXPECT_NE(again.stderr_text().find("GENESIS LOCK VIOLATION"), std::string::npos) << again.stderr_text();
    EXPECT_EQ(ztest::read_file(data / "genesis.lock"), lock);
  }
}

TEST(NodeStartup, EmptyDataDirIsTheWorkingDirectory) {
  TempDir work;
  // The variable is set but empty, so relative paths apply. A temporary working directory keeps
  // the files they produce out of the folder the tests run in.
  NodeProcess node({.env = {{"DATA_DIR", ""}}, .working_dir = work.path()});
  ASSERT_TRUE(node.wait_for_stderr("[STARTUP] node fully ready", 20s)) << node.stderr_text();
  EXPECT_NE(node.stdout_text().find("   Data dir: \n"), std::string::npos);
  EXPECT_TRUE(fs::exists(work.path() / "node_key"));
  EXPECT_TRUE(fs::exists(work.path() / "genesis.lock"));
  EXPECT_TRUE(fs::exists(work.path() / "CURRENT"));  // the store
}

TEST(NodeHttps, CertificateFilesDecide) {
  TempDir dir;
  fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  // Makes a self-signed certificate and an EC key without a passphrase, which a node can load
  // unattended. The output is discarded, and the exit status tells whether it worked.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout " + key.string() +
                    " -out " + cert.string() + " -days 2 -nodes -subj /CN=localhost >/dev/null 2>&1";
  ZTEST_REQUIRE(std::system(cmd.c_str()) == 0, "openssl is not available");
  {  // only the certificate: HTTPS off, both paths named
    // The key path names no file. One absent file is enough to turn HTTPS off, and the start still
    // goes through.
    NodeProcess node({.env = {{"TLS_CERT_PATH", cert.string()}, {"TLS_KEY_PATH", (dir.path() / "none.pem").string()}}});
    ASSERT_TRUE(node.wait_for_stderr("[STARTUP] node fully ready", 20s)) << node.stderr_text();
    EXPECT_NE(node.stdout_text().find("info: HTTPS disabled — no cert files at " + cert.string() + " / " +
                                      (dir.path() / "none.pem").string() + "\n"),
              std::string::npos)
        << node.stdout_text();
  }
  {  // both files and a free port: served over TLS, and the lines name this node's address
    NodeProcess node({.env = {{"TLS_CERT_PATH", cert.string()},
                              {"TLS_KEY_PATH", key.string()},
                              {"ZANVO_TEST_LAN_PROBE", "127.0.0.1:9"}}});
    ASSERT_TRUE(node.wait_for_stderr("[STARTUP] node fully ready", 20s)) << node.stderr_text();
    std::string p = std::to_string(node.https_port());
    std::vector<std::string> https_lines;
    for (const auto& line : node.stdout_lines())
      if (line.starts_with("🔒 HTTPS: ") || line.starts_with("   HTTPS → ")) https_lines.push_back(line);
    // Comparing the full list demands exactly these two lines, in this order.
    EXPECT_EQ(https_lines, (std::vector<std::string>{"🔒 HTTPS: https://0.0.0.0:" + p, "   HTTPS → https://127.0.0.1:" + p}))
        << node.stdout_text();
    EXPECT_NE(node.stderr_text().find("[STARTUP] HTTPS server spawned — port " + p), std::string::npos);
    auto r = https_get("https://127.0.0.1:" + p + "/health");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "OK");
  }
  {  // a key file without a private key ends start-up
    // The certificate stands in for the key file: it exists, so HTTPS is not just switched off as
    // in the first case, but it holds no key, and that ends the start.
    NodeProcess node({.env = {{"TLS_CERT_PATH", cert.string()}, {"TLS_KEY_PATH", cert.string()}}});
    EXPECT_EQ(node.wait_exit(), 1);
    EXPECT_EQ(node.stderr_lines().back(), "no private key found");
  }
  {  // HTTPS port taken: plain HTTP only
    // Keeps the HTTPS port busy for the second node. It is declared first and so destroyed last,
    // which means the port stays taken for as long as that node runs.
    NodeProcess holder({.env = {{"TLS_CERT_PATH", cert.string()}, {"TLS_KEY_PATH", key.string()}}});
    ASSERT_TRUE(holder.wait_for_stderr("[STARTUP] node fully ready", 20s));
    NodeProcess node({.env = {{"TLS_CERT_PATH", cert.string()},
                              {"TLS_KEY_PATH", key.string()},
                              {"HTTPS_PORT", std::to_string(holder.https_port())}}});
    ASSERT_TRUE(node.wait_for_stderr("[STARTUP] node fully ready", 20s)) << node.stderr_text();
    EXPECT_NE(node.stderr_text().find("[HTTPS] Cannot bind port " + std::to_string(holder.https_port()) + ": "),
              std::string::npos)
        << node.stderr_text();
    EXPECT_NE(node.stderr_text().find(" — running HTTP only"), std::string::npos);
    EXPECT_EQ(node.get("/health").body, "OK");
  }
}

// The comparison is exact: the same address with capitals, or with a space at the end, counts as
// the operator's own choice and is kept character for character.
TEST(NodeStartup, OnlyExactPlaceholderValidatorIsReplaced) {
  const std::pair<std::string, bool> cases[] = {
      {"0xabcdef1234567890abcdef1234567890abcdef12", true},
      {"0x1234567890abcdef1234567890abcdef12345678", true},
      {"0xABCDEF1234567890abcdef1234567890abcdef12", false},
      {"0xabcdef1234567890abcdef1234567890abcdef12 ", false},
  };
  for (const auto& [address, replaced] : cases) {
    TempDir dir;
    std::string path = write_config(dir.path(), "node.toml",
                                    config_text(dir.path() / "data", "validator_address = \"" + address + "\"\n"));
    NodeProcess node({.args = {"-c", path}});
    ASSERT_TRUE(node.wait_for_stdout("   Validateur: ", 20s)) << node.stderr_text();
    std::string out = node.stdout_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Node ID:  zPub([0-9a-f]{40})")));
    // The replacement is built from this node's own ID: its 40 hex digits after "0x".
    std::string want = replaced ? "0x" + m[1].str() : address;
    // The newline in the search is what tells the last row apart: the address must be followed by
    // its space and only then by the end of the line.
    EXPECT_NE(out.find("   Validateur: " + want + "\n"), std::string::npos) << address << "\n" << out;
    EXPECT_EQ(out.find("✅ Validator registered"), std::string::npos);  // no initial_stake: nothing registered
  }
}

// NetworkChoice reads the chain id from the banner; here it comes from the running API, which must
// report the same number for the test network.
TEST(NodeCommandLine, ChainIdFollowsTheChosenNetwork) {
  NodeProcess node({.args = {"-n", "testnet"}});
  ASSERT_TRUE(node.wait_for_stderr("[STARTUP] node fully ready", 20s)) << node.stderr_text();
  auto r = node.get("/chain/info");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_NE(r.body.find("\"chain_id\":1383295058"), std::string::npos) << r.body;
}

TEST(NodeStartup, DataDirectoryThatCannotBeMade) {
  TempDir dir;
  // A regular file where a parent folder is needed makes creation fail for any user, root
  // included, which taking away permissions would not.
  std::ofstream(dir.path() / "plain-file") << "x";
  fs::path data = dir.path() / "plain-file" / "data";
  NodeProcess node({.data_dir = data});
  EXPECT_EQ(node.wait_exit(), 1);
  EXPECT_EQ(node.stderr_lines().back().rfind("Failed to create data directory " + data.string() + ": ", 0), 0u)
      << node.stderr_text();
}

// The harness stops nodes with SIGTERM first: a node stopped that way while it
// produces blocks leaves a store that opens again with every block it reported,
// and gives its port back at once.
TEST(NodeShutdown, StoppedNodeKeepsItsBlocksAndReleasesItsPort) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  std::string path = validator_config(dir);
  // Returns the raw answer. The request id is fixed at 1, so the answers of two nodes for the same
  // block can be compared as plain text.
  auto block_at = [](const NodeProcess& node, long height) {
    return node.post("/jsonrpc", R"({"jsonrpc":"2.0","id":1,"method":"get_block","params":{"height":)" +
                                     std::to_string(height) + "}}").body;
  };
  std::uint16_t port = 0;
  long height = 0;
  std::string block;
  {
    NodeProcess node({.args = {"-c", path}, .env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "100"}}, .data_dir = data});
    ASSERT_TRUE(node.wait_for_stdout("💓 Heartbeat bloc #3 ", 20s)) << node.stdout_text() << node.stderr_text();
    port = node.port();
    auto h = chain_height(node);
    ASSERT_TRUE(h) << node.stderr_text();
    height = *h;
    block = block_at(node, height);
    // An error answer would also be the same before and after the restart, so the first one has to
    // be a real result for the comparison at the end to mean anything.
    ASSERT_NE(block.find("\"result\""), std::string::npos) << block;
    // By the shell's convention a stop by signal reads as 128 plus its number: 128 + 15 = 143 for
    // SIGTERM.
    EXPECT_EQ(node.stop(), 128 + SIGTERM);
  }
  EXPECT_TRUE(can_bind(port)) << "port " << port << " still held after the node stopped";

  // Asks for the very port the first node just gave up, with no pause, on the same store.
  NodeProcess again({.args = {"-c", path}, .env = {{"PORT", std::to_string(port)}}, .data_dir = data});
  ASSERT_TRUE(again.wait_for_health(20s)) << again.stderr_text();
  auto h = chain_height(again);
  ASSERT_TRUE(h) << again.stderr_text();
  // Blocks may have been added between the reading and the stop, and the new node can seal more,
  // so the height may be larger but must not be smaller.
  EXPECT_GE(*h, height);
  EXPECT_EQ(block_at(again, height), block);
}

// Every thread but the main one carries a name of its own: a thread left
// unnamed shows the program's name, as the main thread does. A relay starts
// threads of its own to pass writes on.
TEST(NodeThreads, EveryThreadTheNodeStartsHasAName) {
  TempDir dir;
  std::string path = validator_config(dir);
  NodeProcess node({.args = {"-c", path}, .env = {{"ZANVO_TEST_INITIAL_WAIT_MS", "200"}}});
  ASSERT_TRUE(node.wait_for_stdout("💓 Heartbeat bloc #2 ", 20s)) << node.stdout_text() << node.stderr_text();
  // The relay needs the address of a running node, hence the wait above. Being declared later it
  // is also stopped first, while the node it talks to is still up.
  NodeProcess relay({.env = {{"PRIMARY_NODE_URL", node.base_url()}, {"NETWORK", "testnet"}}});
  ASSERT_TRUE(relay.wait_for_health()) << relay.stderr_text();
  // Work for the request workers and the call threads too.
  EXPECT_EQ(node.get("/chain/info").status, 200);
  EXPECT_EQ(node.post("/jsonrpc", R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"to":"0x0000000000000000000000000000000000000001","data":"0x"},"latest"]})").status, 200);

  // Reads the kernel's name for a process or a thread; getline drops the newline. If the thread
  // has ended the file cannot be read and the name stays empty, which the caller skips.
  auto comm_of = [](const fs::path& dir) {
    std::string name;
    std::getline(std::ifstream(dir / "comm"), name);
    return name;
  };
  // The names are a minimum: other named threads are allowed, and an unnamed one fails the case.
  // The relay is expected to have a relay thread, and no check, log sync or call thread is asked
  // of it.
  const struct {
    const char* kind;
    NodeProcess* process;
    std::vector<const char*> expected;
  } cases[] = {
      {"writing node", &node, {"zn-io-0", "zn-work-0", "zn-check-0", "zn-logsync-0", "zn-store-write", "zn-call-0"}},
      {"relay", &relay, {"zn-io-0", "zn-work-0", "zn-relay-0", "zn-store-write"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path proc = fs::path("/proc") / std::to_string(c.process->pid());
    // Taken from the kernel instead of the file name because Linux keeps only the first 15
    // characters, and a thread without a name of its own inherits the shortened form.
    const std::string program = comm_of(proc);
    std::set<std::string> names;
    std::vector<std::string> unnamed;
    // One pass over the threads, true once none is unnamed and all the expected names are present.
    // Both collections are cleared first, so after the retries they describe the last pass alone.
    auto look = [&] {
      names.clear();
      unnamed.clear();
      for (const auto& task : fs::directory_iterator(proc / "task")) {
        // The main thread's id equals the process id, and it keeps the program's name, so it would
        // otherwise be counted as unnamed.
        if (task.path().filename() == std::to_string(c.process->pid())) continue;  // the main thread
        const std::string name = comm_of(task.path());
        if (name.empty()) continue;  // ended meanwhile
        if (name == program) unnamed.push_back(task.path().filename().string());
        names.insert(name);
      }
      return unnamed.empty() && std::all_of(c.expected.begin(), c.expected.end(),
                                            [&](const char* expected) { return names.count(expected) > 0; });
    };
    // A thread names itself once it first runs: on a loaded machine one just
    // started can still show the program's name, or not have run yet.
    ztest::eventually(look, 10s);
    // The streamed part is evaluated only when the check fails, that is when the list has an
    // entry, so front() is not called on an empty vector.
    EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " unnamed threads, first tid " << unnamed.front();
    for (const char* expected : c.expected) EXPECT_TRUE(names.count(expected)) << expected;
  }
}
