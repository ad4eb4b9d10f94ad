// Page calls end to end through the dispatcher: every command's answers and
// refusals, and the permissions that decide which page may call what.
#include <gtest/gtest.h>

#include "core/acl.hpp"
#include "core/autostart.hpp"
#include "core/dispatch.hpp"
#include "core/settings.hpp"
#include "support/fake_http.hpp"
#include "support/node_process.hpp"

using namespace zshell;
using zshell_test::FakeHttpServer;
using zshell_test::json_answer;

namespace {

// The default origin in call(). Together with the window "main" it makes a caller that the
// permissions accept.
constexpr const char* kLocalPage = "zanvo://localhost/index.html";

// Holds the last answer and how many arrived. The count exposes a command that answers twice or
// not at all, which ok and json alone would hide.
struct Reply {
  bool ok = false;
  std::string json;
  int count = 0;
};

// Wires the real dispatcher, launcher and curl client to a fake node, and replaces what would
// touch the desktop or the installed program. The services hold a raw pointer to the launcher,
// which is declared before them and so is destroyed after them. The node comes first because SetUp
// needs its port.
class Dispatch : public ::testing::Test {
 protected:
  FakeHttpServer node{[](const zshell_test::SeenRequest& r) {
    // The launcher's own questions are tried first, so start_node finds a node here. Whatever that
    // helper does not know falls through to the bridge answers below.
    if (auto asked_by_the_launcher = zshell_test::node_answer(r)) return *asked_by_the_launcher;
    if (r.target == "/jsonrpc") return json_answer(R"({"jsonrpc":"2.0","result":{"height":7},"id":1})");
    if (r.target == "/chain/info") return json_answer(R"({"height":7})");
    return json_answer(R"({"status":"ok"})");
  }};
  ztest::TempDir temp;
  std::unique_ptr<NodeLauncher> launcher;
  CommandServices services;
  std::vector<std::string> opened;

  void SetUp() override {
    // Starting from the production settings means that only the fields changed below differ from a
    // real launch.
    LaunchSettings launch = production_launch_settings();
    launch.probe_port = node.port();  // the fake node answers the probe
    launch.resource_dir = temp.path();
    launch.data_home = temp.path();
    launch.print = [](const std::string&) {};
    launcher = std::make_unique<NodeLauncher>(launch);
    services.launcher = launcher.get();
    services.node = NodeEndpoint{node.base_url(), "127.0.0.1", std::to_string(node.port())};
    services.make_client = [] { return make_curl_client(); };
    // The update address points at a port where nothing listens. That is why check_update reports
    // no update and install_update fails in the command table.
    services.updater = UpdaterSettings{"http://127.0.0.1:" + std::to_string(ztest::free_port()) + "/latest.json",
                                       std::string(updater_pubkey()), "3.2.1"};
    services.make_installer = [] { return std::make_unique<SavingInstaller>("/nonexistent"); };
    services.err_line = [](const std::string&) {};
    // Tasks run inline, so the answer has arrived by the time handle_page_call returns. An
    // executor that deferred them would leave call() reading an empty Reply, and the callback
    // would hold references to a local that is gone.
    services.executor = [](std::function<void()> task) { task(); };
    // Records the target and opens nothing, so tests can see exactly which targets passed the
    // rule.
    services.open_uri = [this](const std::string& target) {
      opened.push_back(target);
      return true;
    };
  }

  Reply call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
             const std::string& origin = kLocalPage, const std::string& window = "main") {
    Reply reply;
    handle_page_call(services, PageCall{command, std::move(args), origin, window},
                     [&](bool ok, const std::string& json) {
                       reply.ok = ok;
                       reply.json = json;
                       ++reply.count;
                     });
    EXPECT_EQ(reply.count, 1) << command << " must be answered exactly once";
    return reply;
  }
};

}  // namespace

TEST_F(Dispatch, EachCommandAnswersOrRefusesWithItsText) {
  using json = nlohmann::json;
  std::string base = node.base_url();
  struct Case {
    const char* command;
    json args;
    bool ok;
    std::string answer;  // whole JSON text, or the prefix of a refusal's text
  };
  // Successes are compared as whole text, refusals by prefix, since some end in details that vary.
  // "Start_node" shows that names are case-sensitive. The rpc_bridge entry without params shows
  // that a null must be given explicitly, because a missing key is an error of its own.
  const Case cases[] = {
      {"start_node", json::object(), true, json("node available on " + base).dump()},
      {"rpc_bridge", {{"method", "get_chain_info"}, {"params", nullptr}}, true,
       R"({"endpoint":")" + base + R"(","source":"local","result":{"height":7}})"},
      {"rest_bridge", {{"url", "/api/health"}}, true, R"({"status":"ok"})"},
      {"get_node_status", json::object(), true,
       R"({"running":true,"endpoint":")" + base + R"(","source":"local","height":7})"},
      {"check_update", json::object(), true, R"({"available":false,"current_version":"3.2.1","version":null})"},
      {"install_update", json::object(), false, R"("update check failed: )"},
      {"Start_node", json::object(), false, R"("Command Start_node not found")"},
      {"shutdown", json::object(), false, R"("Command shutdown not found")"},
      {"rest_bridge", json::object(), false,
       R"("invalid args `url` for command `rest_bridge`: command rest_bridge missing required key url")"},
      {"rest_bridge", {{"url", 5}}, false, R"("invalid args `url` for command `rest_bridge`: invalid type)"},
      {"rpc_bridge", {{"method", "get_chain_info"}}, false,
       R"("invalid args `params` for command `rpc_bridge`: command rpc_bridge missing required key params")"},
      {"rpc_bridge", {{"params", json::array()}}, false, R"("invalid args `method` for command `rpc_bridge`)"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    EXPECT_EQ(reply.ok, c.ok) << c.command << " " << c.args.dump() << " -> " << reply.json;
    if (c.ok) {
      EXPECT_EQ(reply.json, c.answer) << c.command;
    } else {
      EXPECT_EQ(reply.json.rfind(c.answer, 0), 0u) << c.command << " -> " << reply.json;
    }
  }
  // Besides the launcher's questions of what holds the port, only the three
  // accepted bridge calls (one rpc, one rest, one status) reached the node.
  std::size_t bridged = 0;
  // node_answer gives no value for a request the launcher would not send, and the negation then
  // adds 1.
  for (const auto& seen : node.requests()) bridged += !zshell_test::node_answer(seen);
  EXPECT_EQ(bridged, 3u);
}

TEST_F(Dispatch, StartNodeWithoutNodeOrProgramIsRefusedWithTheLauncherText) {
  LaunchSettings launch = launcher->settings();
  launch.probe_port = ztest::free_port();
  // The copied settings still point at the temporary directory, which holds no node program, and
  // the new port has no listener. The probe therefore finds nothing and the launch stops at the
  // missing file. This launcher is a local, so the services may use it only until the test ends.
  NodeLauncher absent(launch);
  services.launcher = &absent;
  auto reply = call("start_node");
  EXPECT_FALSE(reply.ok);
  // An error reaches the page as a JSON string, so the expected text goes through dump() to gain
  // its quotes and escapes.
  EXPECT_EQ(reply.json, nlohmann::json("embedded node binary not found at " +
                                       (temp.path() / "node" / "zanvo-network-chain").string())
                            .dump());
}

TEST_F(Dispatch, PagesOutsideTheLocalSchemeOrWindowReachNoCommand) {
  const char* commands[] = {"start_node", "rpc_bridge", "rest_bridge", "get_node_status", "check_update",
                            "install_update", "plugin:window|inner_size", "plugin:shell|open"};
  // The callers are a plain http page on loopback, a foreign site, a host that merely begins with
  // "localhost", an empty origin, and the right page in the wrong window. The last one shows that
  // the origin alone is not enough.
  const std::pair<const char*, const char*> callers[] = {
      {"http://127.0.0.1:8080/index.html", "main"},
      {"https://evil.example/", "main"},
      {"zanvo://localhost.evil.example/index.html", "main"},
      {"", "main"},
      {kLocalPage, "other"},
  };
  for (const auto& [origin, window] : callers) {
    for (const char* command : commands) {
      // One argument object carries the keys of all these commands, so a refusal cannot be put
      // down to a missing argument.
      auto reply = call(command, {{"url", "/health"}, {"method", "m"}, {"params", nullptr}, {"path", "https://x.y"}},
                        origin, window);
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.json, nlohmann::json(std::string("Command ") + command + " not allowed by ACL").dump())
          << origin << " " << window;
    }
  }
  // start_node would have probed this node, so an empty list also shows that the launcher was
  // never asked.
  EXPECT_TRUE(node.requests().empty());
  EXPECT_TRUE(opened.empty());
}

// A call that a frame inside our page sends is refused, whatever it names.
TEST_F(Dispatch, CallsFromFramesInsideThePageAreRefused) {
  for (const char* command : {"get_node_status", "rest_bridge", "plugin:app|name", "plugin:shell|open"}) {
    Reply reply;
    // Origin and window are the ones that normally pass, so the frame flag set below is the only
    // thing left that can cause the refusal.
    PageCall framed{command, {{"url", "/health"}, {"path", "https://x.y"}}, kLocalPage, "main"};
    framed.top_frame = false;
    handle_page_call(services, framed, [&](bool ok, const std::string& json) {
      reply.ok = ok;
      reply.json = json;
      ++reply.count;
    });
    EXPECT_EQ(reply.count, 1);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, nlohmann::json(std::string("Command ") + command + " not allowed by ACL").dump());
  }
  EXPECT_TRUE(node.requests().empty());
  EXPECT_TRUE(opened.empty());
}

TEST_F(Dispatch, PluginCommandsNeedAGrant) {
  // Granted names pass admission; the ones this platform does not implement say so.
  EXPECT_EQ(call("plugin:window|inner_size").json,
            R"("Command plugin:window|inner_size not supported on this platform")");
  EXPECT_EQ(call("plugin:app|version").json, R"("3.2.1")");
  // Besides commands without a grant, the list has a capital letter, a trailing space and a plugin
  // name with no command. Names must match exactly, with no trimming or case folding.
  for (const char* refused : {"plugin:window|set_size", "plugin:window|close", "plugin:webview|create_webview_window",
                              "plugin:app|app_hide", "plugin:shell|execute", "plugin:shell|spawn",
                              "plugin:Window|inner_size", "plugin:window|inner_size ", "plugin:window"}) {
    auto reply = call(refused);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, nlohmann::json(std::string("Command ") + refused + " not allowed by ACL").dump());
  }
}

TEST_F(Dispatch, ShellOpenFollowsTheOpenRule) {
  for (const char* allowed : {"mailto:x@example.org", "tel:123", "https://example.org/a", "http://a.b"}) {
    EXPECT_TRUE(call("plugin:shell|open", {{"path", allowed}}).ok) << allowed;
  }
  // The rule is anchored at the start: an allowed form later in the text does not count.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "https://", "mailto:", "ftp://x.y",
                              "zanvo://localhost/x", "javascript:alert(1)//https://example.org",
                              "file:///tmp/https://example.org", " https://example.org", "xmailto:a@b.c",
                              "zanvo://localhost/?tel:123"}) {
    EXPECT_FALSE(call("plugin:shell|open", {{"path", refused}}).ok) << refused;
  }
  // The opener records each target it is given, so this one comparison shows that the allowed ones
  // arrived unchanged and in order, and that no refused one got through.
  EXPECT_EQ(opened, (std::vector<std::string>{"mailto:x@example.org", "tel:123", "https://example.org/a", "http://a.b"}));
}

TEST_F(Dispatch, AutostartCommandsSwitchTheLoginEntry) {
  // The entry is kept under the temporary directory, so the test never alters the login entries of
  // the user running it.
  services.autostart = [this](std::optional<bool> enable) {
    return autostart_entry(enable, temp.path() / "config", "/opt/zanvo/zanvo_network_chain_app");
  };
  auto entry = autostart_entry_path(temp.path() / "config");
  EXPECT_EQ(call("plugin:autostart|is_enabled").json, "false");
  EXPECT_TRUE(call("plugin:autostart|enable").ok);
  EXPECT_EQ(call("plugin:autostart|is_enabled").json, "true");
  // The quotes and the line end are part of the match, so the program path must be quoted and be
  // the whole value.
  EXPECT_NE(ztest::read_file(entry).find("Exec=\"/opt/zanvo/zanvo_network_chain_app\"\n"), std::string::npos);
  EXPECT_TRUE(call("plugin:autostart|disable").ok);
  EXPECT_EQ(call("plugin:autostart|is_enabled").json, "false");
  EXPECT_FALSE(std::filesystem::exists(entry));
  // From a page that is not ours, nothing changes.
  EXPECT_FALSE(call("plugin:autostart|enable", {}, "https://evil.example/").ok);
  // The entry was removed just above, so an enable that slipped through would show as a file that
  // exists again.
  EXPECT_FALSE(std::filesystem::exists(entry));
}
