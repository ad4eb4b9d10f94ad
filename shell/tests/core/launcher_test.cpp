// The node launcher: probe, launch of a fake node program, what it leaves
// running and what closing stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "core/launcher.hpp"
#include "core/settings.hpp"
#include "support/fake_http.hpp"
#include "support/node_process.hpp"

using namespace zshell;
namespace fs = std::filesystem;

namespace {

// Records how it was started, then waits to be stopped.
constexpr const char* kFakeNode = R"SH(#!/bin/sh
{
  echo "argc=$#"
  echo "pid=$$"
  echo "ppid=$(cut -d' ' -f4 /proc/$$/stat)"
  echo "pgid=$(cut -d' ' -f5 /proc/$$/stat)"
  echo "sid=$(cut -d' ' -f6 /proc/$$/stat)"
  echo "stdin=$(readlink /proc/$$/fd/0)"
  env | grep -E '^(DATA_DIR|PORT|P2P_PORT|NETWORK|SEED_PEERS)='
} > "$DATA_DIR/record.$$"
echo "fake node started"
exec sleep 60
)SH";

// Gives each test its own program directory, data directory and captured output under one
// temporary directory. A test adjusts settings first and then builds its NodeLauncher from them.
// The print callback captures this, so a Fixture must not be copied or moved.
struct Fixture {
  ztest::TempDir temp;
  std::vector<std::string> lines;
  LaunchSettings settings;

  explicit Fixture(std::uint16_t probe_port, bool with_program = true) {
    settings = production_launch_settings();
    settings.probe_port = probe_port;
    settings.resource_dir = temp.path() / "app";
    settings.data_home = temp.path() / "share";
    settings.print = [this](const std::string& line) { lines.push_back(line); };
    if (with_program) {
      fs::create_directories(temp.path() / "app" / "node");
      // The temporary stream closes at the end of this statement. That matters because Linux
      // refuses to execute a file that is still open for writing.
      std::ofstream(program()) << kFakeNode;
      fs::permissions(program(), fs::perms::owner_all);
    }
  }
  fs::path program() const { return temp.path() / "app" / "node" / "zanvo-network-chain"; }
  fs::path data_dir() const { return temp.path() / "share" / std::string(kIdentifier) / "node"; }
  // The records the fake program wrote, one map per started process.
  std::vector<std::map<std::string, std::string>> records() const {
    std::vector<std::map<std::string, std::string>> out;
    // The directory may not exist before a first launch, and that counts as no records, not as an
    // error.
    if (!fs::exists(data_dir())) return out;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      // The node's log lies in the same directory, so only the files named after a process id are
      // read.
      if (entry.path().filename().string().rfind("record.", 0) != 0) continue;
      std::map<std::string, std::string> fields;
      for (const auto& line : ztest::split_lines(ztest::read_file(entry.path()))) {
        // Splits at the first "=", so a value that itself contains "=" stays whole. Lines without
        // one are dropped.
        auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
      }
      out.push_back(fields);
    }
    return out;
  }
  // The fake writes its record just after exec; wait for it.
  std::vector<std::map<std::string, std::string>> wait_records(size_t count) const {
    // Polls for up to 250 times 20 ms, about 5 seconds. On timeout it returns whatever is there,
    // so callers assert the exact number themselves.
    for (int i = 0; i < 250; ++i) {
      auto found = records();
      bool complete = found.size() >= count;
      // A file can be seen while the script is still writing it. The environment lines come last
      // in the script's block, so SEED_PEERS is taken as the sign that a record is complete.
      for (const auto& r : found) complete = complete && r.count("SEED_PEERS");
      if (complete) return found;
      usleep(20000);
    }
    return records();
  }
};

// A process that has ended but was not yet collected (state Z) counts as not running, as does one
// with no /proc entry. Callers that care about collection check the /proc directory as well.
bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // The program name stands in parentheses and may itself contain spaces or ")", so the search is
  // for the last one. In "123 (sleep) S 1" the state letter is two characters after it.
  auto close = text.rfind(')');
  return close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

}  // namespace

TEST(Launcher, FreePortStartsTheProgramInItsOwnSessionWithItsSettingsAndStopsOnlyIt) {
  Fixture f(ztest::free_port());
  NodeLauncher launcher(f.settings);
  ASSERT_TRUE(launcher.start_embedded_node());
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], "🚀 Embedded node launched from " + f.program().string() + " with data dir " +
                            f.data_dir().string());
  auto records = f.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  // Indexing the map with a missing key yields an empty string, so a field the script failed to
  // write shows up below as a mismatch.
  auto& r = records[0];
  // The program gets no arguments, so its settings reach it through the environment alone.
  EXPECT_EQ(r["argc"], "0");
  EXPECT_EQ(r["stdin"], "/dev/null");
  EXPECT_EQ(r["DATA_DIR"], f.data_dir().string());
  // This is not the free port chosen above. The probe port and the PORT given to the program are
  // separate settings, and the fixture changes only the first.
  EXPECT_EQ(r["PORT"], "8080");
  EXPECT_EQ(r["P2P_PORT"], "9080");
  EXPECT_EQ(r["NETWORK"], "mainnet");
  EXPECT_EQ(r["SEED_PEERS"], std::string(default_seed_peers()));
  // Its own session and process group (no terminal signal of ours reaches it),
  // and our child, so that it ends with us.
  EXPECT_EQ(r["pgid"], r["pid"]);
  EXPECT_EQ(r["sid"], r["pid"]);
  EXPECT_EQ(r["ppid"], std::to_string(getpid()));
  // The script ends with exec, which keeps the process id, so the recorded id is also that of the
  // sleep that is still running.
  pid_t node_pid = std::stoi(r["pid"]);
  ASSERT_EQ(launcher.started_nodes().size(), 1u);
  EXPECT_EQ(launcher.started_nodes()[0].pid, node_pid);

  // A process the launcher did not start survives the stop.
  pid_t bystander = fork();
  if (bystander == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit keeps the forked copy from running the test program's
    // exit handlers or going on with the tests.
    _exit(127);
  }
  EXPECT_EQ(launcher.stop_started_nodes(), 1);
  EXPECT_FALSE(process_running(node_pid));
  // Collected, not left a zombie.
  for (int i = 0; i < 250 && fs::exists("/proc/" + std::to_string(node_pid)); ++i) usleep(20000);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(node_pid)));
  EXPECT_TRUE(process_running(bystander));
  // The bystander is the test's own child, so the test must end and collect it.
  kill(bystander, SIGKILL);
  waitpid(bystander, nullptr, 0);
  // A second stop finds nothing left, so stopped nodes are not counted twice.
  EXPECT_EQ(launcher.stop_started_nodes(), 0);
}

TEST(Launcher, EachLaunchAppendsToTheSameLog) {
  Fixture f(ztest::free_port());
  NodeLauncher launcher(f.settings);
  fs::create_directories(f.data_dir());
  // An earlier line is written before the first launch. If the log were opened with truncation,
  // this line would be lost.
  std::ofstream(f.data_dir() / "node.log") << "earlier run\n";
  ASSERT_TRUE(launcher.start_embedded_node());
  f.wait_records(1);
  ASSERT_TRUE(launcher.start_embedded_node());  // the fake never listens: a second launch
  f.wait_records(2);
  std::string log;
  // The script prints its line after writing its record, so waiting for the records is not enough.
  // This waits up to about 5 seconds more for all three lines.
  for (int i = 0; i < 250 && ztest::split_lines(log).size() < 3; ++i, usleep(20000))
    log = ztest::read_file(f.data_dir() / "node.log");
  EXPECT_EQ(log, "earlier run\nfake node started\nfake node started\n");
  EXPECT_EQ(launcher.stop_started_nodes(), 2);
}

// Only a node is taken for one: whatever else holds the port is named in the
// error, nothing is started and nothing there is stopped.
TEST(Launcher, BusyPortHeldByAnotherProgramIsNamedAndStartsNothing) {
  using zshell_test::FakeAnswer;
  using zshell_test::SeenRequest;
  struct Case {
    std::string name;
    std::function<FakeAnswer(const SeenRequest&)> answer;  // none: a listener that never answers
    std::string seen;  // what the error says it answered
  };
  // Each case gets further than the one before: no answer at all, a 200 with the wrong body, a
  // wrong status, then a correct /health with a wrong description at "/". The expected text names
  // the step where the check stopped.
  const Case cases[] = {
      {"a listener that never answers", nullptr, "no HTTP answer to GET /health: "},
      {"a server answering 200 to anything",
       [](const SeenRequest&) { return FakeAnswer{200, "<html>index</html>", {}, "text/html"}; },
       "GET /health answered 200 without \"OK\""},
      {"a server without /health", [](const SeenRequest&) { return FakeAnswer{404, "not found", {}, "text/plain"}; },
       "GET /health answered 404"},
      {"a server that answers OK to anything",
       [](const SeenRequest&) { return FakeAnswer{200, "OK", {}, "text/plain"}; },
       "GET / answered 200 without a Zanvo node's description"},
      {"another program's description at /",
       [](const SeenRequest& seen) {
         if (seen.target == "/health") return FakeAnswer{200, "OK", {}, "text/plain"};
         return FakeAnswer{200, R"({"name":"Some Other Chain","jsonrpc":"/jsonrpc","chain_id":"0x1"})"};
       },
       "GET / answered 200 without a Zanvo node's description"},
  };
  // A node's description that names no chain is no node's either.
  const char* const chainless[] = {"", R"(,"chain_id":null)", R"(,"chain_id":1383295057)", R"(,"chain_id":"")",
                                   R"(,"chain_id":"0x")", R"(,"chain_id":"0x0")", R"(,"chain_id":"mainnet")",
                                   R"(,"chain_id":"52736851")"};
  std::vector<Case> all_cases(std::begin(cases), std::end(cases));
  // Each piece is placed in front of the closing brace of an otherwise correct description, and
  // the first one adds nothing. The rest give null, a number, an empty string, "0x" without
  // digits, zero, a word, and digits without "0x". None of them counts as a chain id.
  for (const char* chain_id : chainless)
    all_cases.push_back({"a description with chain id member <" + std::string(chain_id) + ">",
                         [chain_id](const SeenRequest& seen) {
                           if (seen.target == "/health") return FakeAnswer{200, "OK", {}, "text/plain"};
                           return FakeAnswer{200, std::string(R"({"name":"Zanvo Network Chain","jsonrpc":"/jsonrpc")") +
                                                      chain_id + "}"};
                         },
                         "GET / answered a description without a chain id"});
  for (const auto& c : all_cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    std::optional<boost::asio::ip::tcp::acceptor> listener;
    std::optional<zshell_test::FakeHttpServer> server;
    std::uint16_t port = 0;
    // An empty function converts to false, which selects the silent listener. Only one of the two
    // optionals is filled in each round.
    if (c.answer) {
      server.emplace(c.answer);
      port = server->port();
    } else {
      // Nothing ever calls accept. The system still completes connections to a listening socket,
      // so the probe finds the port busy but no HTTP answer comes.
      listener.emplace(io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
      port = listener->local_endpoint().port();
    }
    Fixture f(port);
    // The silent listener makes the launcher wait out this whole limit, so it is kept short.
    f.settings.answer_timeout = std::chrono::milliseconds(300);
    NodeLauncher launcher(f.settings);
    auto started = launcher.start_embedded_node();
    EXPECT_FALSE(started);
    const std::string head = "something other than a Zanvo node answers on 127.0.0.1:" + std::to_string(port) + " (";
    // Compares only as far as the case's text reaches, because a system message of varying wording
    // may follow. The line below checks the fixed ending separately.
    EXPECT_EQ(started.error().substr(0, head.size() + c.seen.size()), head + c.seen) << started.error();
    EXPECT_TRUE(started.error().ends_with("), so the embedded node cannot start there")) << started.error();
    // The streamed part is evaluated only when the check fails, that is when there is at least one
    // line, so front() is not called on an empty list.
    EXPECT_TRUE(f.lines.empty()) << f.lines.front();
    EXPECT_TRUE(launcher.started_nodes().empty());
    EXPECT_EQ(launcher.stop_started_nodes(), 0);
    // A program started by mistake would need a moment to write its record. Without this pause the
    // next check could pass too early.
    usleep(100000);
    EXPECT_TRUE(f.records().empty());
    if (listener) EXPECT_TRUE(listener->is_open());
  }

  // What a node answers is enough, whatever else it serves.
  zshell_test::FakeHttpServer node([](const SeenRequest& seen) {
    // Anything beyond the launcher's own questions gets a 404, which shows that recognising a node
    // depends on those answers alone.
    return zshell_test::node_answer(seen).value_or(FakeAnswer{404, "{}"});
  });
  Fixture f(node.port());
  NodeLauncher launcher(f.settings);
  ASSERT_TRUE(launcher.start_embedded_node());
  EXPECT_EQ(f.lines, std::vector<std::string>{"✅ Embedded node already reachable on http://127.0.0.1:" +
                                              std::to_string(node.port())});
  EXPECT_TRUE(launcher.started_nodes().empty());
}

// The node this launcher started holds the port before it answers (it opens
// its store first): asked again meanwhile, the launcher takes it as its own
// rather than as a stranger, and starts no second one.
TEST(Launcher, ItsOwnNodeStillStartingIsFoundAgain) {
  Fixture f(ztest::free_port());
  // Overwriting the script keeps the execute permission the fixture gave the file. The replacement
  // binds and listens but never accepts, so it holds the port without answering.
  std::ofstream(f.program()) << R"SH(#!/bin/sh
exec python3 -c '
import os, socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(os.environ["PORT"])))
s.listen()
time.sleep(60)
'
)SH";
  // PORT normally differs from the probe port. Here they must agree, or the program would listen
  // where the launcher does not look.
  for (auto& [key, value] : f.settings.node_env)
    if (key == "PORT") value = std::to_string(f.settings.probe_port);
  f.settings.answer_timeout = std::chrono::milliseconds(300);
  NodeLauncher launcher(f.settings);
  ASSERT_TRUE(launcher.start_embedded_node());
  // The second launch must not come before the program listens, since a port that is still free
  // would lead to a second process. The loop allows 500 rounds with 20 ms pauses, and its failure
  // message shows the program's log.
  bool listening = false;
  for (int i = 0; i < 500 && !listening; ++i, usleep(20000))
    listening = probe_port("127.0.0.1", f.settings.probe_port, std::chrono::milliseconds(100));
  ASSERT_TRUE(listening) << ztest::read_file(f.data_dir() / "node.log");
  auto again = launcher.start_embedded_node();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(f.lines.back(), "✅ Embedded node already reachable on http://127.0.0.1:" +
                                std::to_string(f.settings.probe_port));
  // Both calls report success, but only the first started a process.
  EXPECT_EQ(launcher.started_nodes().size(), 1u);
  EXPECT_EQ(launcher.stop_started_nodes(), 1);
}

// A node this launcher started that has since died is no longer its own: a
// stranger that took the port meanwhile is named as any other, not taken for
// that node.
TEST(Launcher, ItsOwnNodeThatDiedIsNotTakenForAStrangerOnItsPort) {
  Fixture f(ztest::free_port());
  f.settings.answer_timeout = std::chrono::milliseconds(300);
  NodeLauncher launcher(f.settings);
  ASSERT_TRUE(launcher.start_embedded_node());
  auto records = f.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  const pid_t node_pid = std::stoi(records[0]["pid"]);
  kill(node_pid, SIGKILL);
  // Gone and collected: no process of that id is left behind.
  for (int i = 0; i < 500 && fs::exists("/proc/" + std::to_string(node_pid)); ++i) usleep(20000);
  ASSERT_FALSE(fs::exists("/proc/" + std::to_string(node_pid)));

  // The stranger takes the very port the dead node was launched for and passes the /health check.
  // Only its answer at "/" gives it away, so a launcher that still trusted its old entry would
  // report success here.
  zshell_test::FakeHttpServer stranger(
      [](const zshell_test::SeenRequest&) { return zshell_test::FakeAnswer{200, "OK", {}, "text/plain"}; }, "127.0.0.1",
      f.settings.probe_port);
  auto again = launcher.start_embedded_node();
  ASSERT_FALSE(again) << f.lines.back();
  EXPECT_EQ(again.error(), "something other than a Zanvo node answers on 127.0.0.1:" +
                               std::to_string(f.settings.probe_port) +
                               " (GET / answered 200 without a Zanvo node's description), so the embedded node "
                               "cannot start there");
  EXPECT_EQ(f.lines.size(), 1u);  // the launch only: nothing says a node is reachable
  // The one record is from the first launch, so the refused call started nothing.
  EXPECT_EQ(f.wait_records(1).size(), 1u);
  EXPECT_EQ(launcher.stop_started_nodes(), 0);
}

TEST(Launcher, BusyPortHeldByARunningNodeIsFoundAgainAndLeftRunning) {
  // A real node process this time, not a canned server. It was started by the test, so the
  // launcher must recognise it without counting it as its own.
  ztest::NodeProcess node;
  ASSERT_TRUE(node.wait_for_health());
  Fixture f(node.port());
  NodeLauncher launcher(f.settings);
  ASSERT_TRUE(launcher.start_embedded_node());
  EXPECT_EQ(f.lines, std::vector<std::string>{"✅ Embedded node already reachable on http://127.0.0.1:" +
                                              std::to_string(node.port())});
  EXPECT_EQ(launcher.stop_started_nodes(), 0);
  EXPECT_TRUE(node.running());
  EXPECT_EQ(node.get("/health").status, 200);
}

TEST(Launcher, FailuresAfterTheProbeAreReturnedAndStartNothing) {
  // One port serves all the blocks, since none of them leaves anything listening on it.
  auto port = ztest::free_port();
  {
    Fixture f(port, /*with_program=*/false);
    NodeLauncher launcher(f.settings);
    auto started = launcher.start_embedded_node();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "embedded node binary not found at " + f.program().string());
  }
  {
    Fixture f(port);
    // Without a resource directory there is no place to look for the program, and the launch stops
    // even though the file exists on disk. The block after this one does the same for the data
    // directory and gets the same text.
    f.settings.resource_dir.reset();
    NodeLauncher launcher(f.settings);
    auto started = launcher.start_embedded_node();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "unknown path");
  }
  {
    Fixture f(port);
    f.settings.data_home.reset();
    NodeLauncher launcher(f.settings);
    auto started = launcher.start_embedded_node();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "unknown path");
  }
  {
    Fixture f(port);
    // The file is there but has no execute bit, so starting it fails with EACCES, even for root.
    // The error from that attempt has to come back to the caller as a returned failure, with no
    // node listed and no launch line printed.
    fs::permissions(f.program(), fs::perms::owner_read | fs::perms::owner_write);
    NodeLauncher launcher(f.settings);
    auto started = launcher.start_embedded_node();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), std::strerror(EACCES));
    EXPECT_TRUE(launcher.started_nodes().empty());
    EXPECT_TRUE(f.lines.empty());
  }
}

namespace {

// Checks every 20 ms until the limit, then once more, so an end during the last pause still
// counts. A zombie counts as gone, which matters for a process whose new parent may collect it
// late.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (!process_running(pid)) return true;
    usleep(20000);
  }
  return !process_running(pid);
}

}  // namespace

// A program that ends without its own handlers (SIGKILL here; a crash or a
// lost display end it the same way) takes the node it started with it: a
// helper process plays the program.
TEST(Launcher, TheNodeStartedEndsWhenTheProgramIsKilled) {
  Fixture f(ztest::free_port());
  pid_t program = fork();
  // The launcher is created after the fork, so the node becomes the helper's child and not the
  // test's. The helper leaves through _exit or SIGKILL, neither of which runs destructors, so the
  // shared temporary directory stays for the parent.
  if (program == 0) {
    NodeLauncher launcher(f.settings);
    // If the launch fails, the helper leaves at once and no record appears, so the test stops at
    // the record count.
    if (!launcher.start_embedded_node()) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(program, 0);
  auto records = f.wait_records(1);
  ASSERT_EQ(records.size(), 1u);
  pid_t node_pid = std::stoi(records[0]["pid"]);
  // Confirms that the node belongs to the helper. Otherwise its end would say nothing about the
  // helper's death.
  EXPECT_EQ(records[0]["ppid"], std::to_string(program));
  ASSERT_TRUE(process_running(node_pid));
  kill(program, SIGKILL);
  // Collects the helper, which also guarantees that it is dead before the wait for the node
  // begins.
  waitpid(program, nullptr, 0);
  EXPECT_TRUE(gone_within(node_pid, std::chrono::seconds(5)));
  // Cleans up when the check above has failed, so that no sleeping process outlives the test.
  if (process_running(node_pid)) kill(node_pid, SIGKILL);
}
