// The port-mapping task's lines against a scripted gateway.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "support/capture_sink.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"
#include "znet/upnp.hpp"

namespace {

using namespace znet;

// Checks what upnp_task asks of a gateway and which lines it logs, at three levels. Most tests
// hand it this scripted client, which records each request before answering, so both the order of
// calls and the output can be compared. One test runs it in a forked child with its own network
// namespace, to see which address the manual forwarding hint names. The last one uses the
// miniupnpc client against a gateway process on loopback and compares the actions that process
// logged. The sequence under test is discover, one mapping per port, then the external address,
// ending early when discovery fails.
struct ScriptedGateway final : IgdClient {
  bool found = true;
  std::string refuse_description;  // this mapping fails
  bool external_fails = false;
  std::vector<std::string> requests;

  ztypes::Result<std::string> discover(int timeout_ms) override {
    requests.push_back("discover " + std::to_string(timeout_ms));
    if (!found) return ztypes::err("No response within timeout");
    return std::string("192.168.1.1:5000");
  }
  ztypes::Status add_port_mapping(std::uint16_t ext, const std::string& address, std::uint16_t in,
                                  std::uint32_t lease, const std::string& description) override {
    requests.push_back("map TCP " + std::to_string(ext) + " " + address + ":" + std::to_string(in) + " " +
                       std::to_string(lease) + " " + description);
    // The request is already recorded at this point, so a refused mapping still counts in the
    // number of requests.
    if (description == refuse_description) return ztypes::err("ConflictInMappingEntry (718)");
    return {};
  }
  ztypes::Result<std::string> external_ip() override {
    requests.push_back("external");
    if (external_fails) return ztypes::err("Invalid Action (401)");
    return std::string("203.0.113.7");
  }
};

// Frames the block with the external address; it is expected twice when that address is obtained
// and not at all otherwise.
const std::string kRule(47, '=');

TEST(Upnp, EachOutcomeGivesItsExactLines) {
  struct Case {
    const char* name;
    bool found;
    bool https_on;
    std::string refuse;
    bool external_fails;
    std::vector<std::string> out;
    std::vector<std::string> err;
    // Discovery, one mapping per enabled port and the external address: 1 + 3 + 1 = 5 with HTTPS,
    // 4 without. A refused mapping does not stop the later requests, while a failed discovery
    // leaves just 1.
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"all mapped, HTTPS on", true, true, "", false,
       {"UPnP: routeur trouve a 192.168.1.1:5000", "UPnP: port 8080 (HTTP) ouvert sur le routeur",
        "UPnP: port 9080 (P2P) ouvert sur le routeur", "UPnP: port 8443 (HTTPS) ouvert sur le routeur", kRule,
        "IP externe: 203.0.113.7", "Accessible depuis Internet:", "   http://203.0.113.7:8080",
        "   https://203.0.113.7:8443", kRule},
       {}, 5},
      {"HTTPS off", true, false, "", false,
       {"UPnP: routeur trouve a 192.168.1.1:5000", "UPnP: port 8080 (HTTP) ouvert sur le routeur",
        "UPnP: port 9080 (P2P) ouvert sur le routeur", kRule, "IP externe: 203.0.113.7",
        "Accessible depuis Internet:", "   http://203.0.113.7:8080", kRule},
       {}, 4},
      {"HTTP refused", true, true, "Zanvo HTTP API", false,
       {"UPnP: routeur trouve a 192.168.1.1:5000", "UPnP: port 9080 (P2P) ouvert sur le routeur",
        "UPnP: port 8443 (HTTPS) ouvert sur le routeur", kRule, "IP externe: 203.0.113.7",
        "Accessible depuis Internet:", "   http://203.0.113.7:8080", "   https://203.0.113.7:8443", kRule},
       {"UPnP: port 8080 HTTP: ConflictInMappingEntry (718)"}, 5},
      {"external address fails", true, false, "", true,
       {"UPnP: routeur trouve a 192.168.1.1:5000", "UPnP: port 8080 (HTTP) ouvert sur le routeur",
        "UPnP: port 9080 (P2P) ouvert sur le routeur"},
       {"UPnP: impossible d'obtenir l'IP externe: Invalid Action (401)"}, 4},
      {"no gateway", false, true, "", false,
       {},
       {"UPnP: pas de routeur UPnP trouve (No response within timeout)",
        "   Pour l'acces Internet, configurez le port forwarding:", "   TCP 8080 -> 10.0.0.5:8080",
        "   TCP 9080 -> 10.0.0.5:9080"},
       1},
  };
  for (const auto& c : cases) {
    // The gateway and the sink are new for each case, since both accumulate what they receive.
    ScriptedGateway gateway;
    gateway.found = c.found;
    gateway.refuse_description = c.refuse;
    gateway.external_fails = c.external_fails;
    ztest::CaptureSink log;
    UpnpArgs args{8080, 9080, 8443, c.https_on, std::string("10.0.0.5")};
    upnp_task(args, gateway, log);
    EXPECT_EQ(log.out_lines(), c.out) << c.name;
    EXPECT_EQ(log.err_lines(), c.err) << c.name;
    EXPECT_EQ(gateway.requests.size(), c.requests) << c.name;
    // The arguments set no search timeout, so this pins the default of 10000 ms.
    EXPECT_EQ(gateway.requests.front(), "discover 10000") << c.name;
  }
}

// Sets an interface flag or address by ioctl; false when refused.
bool set_interface(const char* name, unsigned long request, const char* address = nullptr) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  ifreq req{};
  // The structure starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  bool done = true;
  if (address) {
    auto* in = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
    in->sin_family = AF_INET;
    done = ::inet_pton(AF_INET, address, &in->sin_addr) == 1 && ::ioctl(sock, request, &req) == 0;
  } else {
    // Setting flags replaces the whole set, so the current ones are read first and IFF_UP is added
    // to them.
    done = ::ioctl(sock, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    done = done && ::ioctl(sock, request, &req) == 0;
  }
  ::close(sock);
  return done;
}

// A machine with no route to the probe (no default route, as on a network
// without a router): the forwarding hint names an address of its own
// interfaces, and loopback only when it has nothing else. Each case runs in a
// child inside a network namespace of its own.
TEST(Upnp, WithoutARouteTheHintNamesThisMachinesAddress) {
  const struct {
    const char* own_address;  // put on the namespace's loopback as an alias, or none
    const char* hint_address;
  } cases[] = {{"10.1.2.3", "10.1.2.3"}, {nullptr, "127.0.0.1"}};
  // Unsharing the network changes the whole calling process, so each case forks: the test process
  // keeps its own network, and the second case starts without the alias of the first.
  for (const auto& c : cases) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      // A new namespace holds just a loopback interface that is down. Creating one needs
      // privileges the machine may not grant, so this failure has its own exit code, 3, which the
      // parent tells apart from real failures.
      if (::unshare(CLONE_NEWNET) != 0 || !set_interface("lo", SIOCSIFFLAGS)) ::_exit(3);
      if (c.own_address && !set_interface("lo:1", SIOCSIFADDR, c.own_address)) ::_exit(4);
      ScriptedGateway gateway;
      gateway.found = false;
      ztest::CaptureSink log;
      // The namespace has no route to this probe address, which forces the lookup to fall back on
      // the interfaces themselves.
      UpnpArgs args{8080, 9080, 8443, false, this_machine_lan_address("192.0.2.1")};
      upnp_task(args, gateway, log);
      std::string lines;
      for (const auto& line : log.err_lines()) lines += line + "\n";
      // The child cannot report through the test framework, so it sends its lines through the
      // pipe. They are far smaller than a pipe's buffer, so the write does not wait for the
      // parent. A short write becomes exit code 5.
      ssize_t written = ::write(out[1], lines.data(), lines.size());
      ::_exit(written == static_cast<ssize_t>(lines.size()) ? 0 : 5);
    }
    ::close(out[1]);
    std::string lines;
    char buf[512];
    // Reads until end of file, which comes when the child exits; that works because the parent has
    // closed its own copy of the write end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 3 means a missing prerequisite. Codes 4 and 5, or death by a signal, fail the
    // assertion that follows.
    ZTEST_REQUIRE(!(WIFEXITED(status) && WEXITSTATUS(status) == 3), "no network namespace can be made here");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string hint = c.hint_address;
    EXPECT_EQ(lines, "UPnP: pas de routeur UPnP trouve (No response within timeout)\n"
                     "   Pour l'acces Internet, configurez le port forwarding:\n"
                     "   TCP 8080 -> " + hint + ":8080\n   TCP 9080 -> " + hint + ":9080\n");
  }
}

TEST(Upnp, MappingsUseLeaseDescriptionsAndTheFallbackAddress) {
  ScriptedGateway gateway;
  ztest::CaptureSink log;
  // Without a LAN address, the last argument is the one the mappings must point at.
  UpnpArgs args{8080, 9080, 8443, true, std::nullopt, "192.168.1.100"};
  upnp_task(args, gateway, log);
  // Each external port maps to the same internal port, with a lease of 3600 seconds, and the
  // external address is asked for last.
  const std::vector<std::string> expected = {
      "discover 10000",
      "map TCP 8080 192.168.1.100:8080 3600 Zanvo HTTP API",
      "map TCP 9080 192.168.1.100:9080 3600 Zanvo P2P",
      "map TCP 8443 192.168.1.100:8443 3600 Zanvo HTTPS",
      "external",
  };
  EXPECT_EQ(gateway.requests, expected);
}

// A fake gateway on loopback (fake_igd.py) answers the search and the SOAP
// actions; the real client talks to it over SSDP and HTTP.
struct FakeGateway {
  // Stays at -1 if the pipe or the fork fails, and the destructor then has nothing to stop.
  pid_t pid = -1;
  int port = 0;
  // Returns once the script has printed its port on standard output, which the child redirects
  // into the pipe. If python3 cannot be started, the child exits, the read meets end of file and
  // port stays 0, which the test checks before going on.
  FakeGateway(const std::string& log_path, const std::string& refused) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string script = std::string(ZANVO_SOURCE_DIR) + "/node/tests/znet/fake_igd.py";
      ::execlp("python3", "python3", script.c_str(), log_path.c_str(), refused.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* from = ::fdopen(out[0], "r");
    if (from && std::fscanf(from, "%d", &port) != 1) port = 0;
    if (from) std::fclose(from);
  }
  // The script may still be serving, so it is killed, then waited for so that no zombie process
  // remains.
  ~FakeGateway() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(Upnp, TheMiniupnpcClientMapsThreePortsOnARealGatewayProtocol) {
  struct Case {
    const char* name;
    std::string refused;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"all mapped", "", {}},
      {"P2P refused", "Zanvo P2P", {"UPnP: port 9080 P2P: ConflictInMappingEntry (718)"}},
  };
  for (const auto& c : cases) {
    ztest::TempDir dir;
    const std::string log_path = (dir.path() / "igd.log").string();
    // Declared after the temporary directory, so it is destroyed first and the process writing the
    // log is gone before the directory's destructor runs.
    FakeGateway gateway(log_path, c.refused);
    ASSERT_GT(gateway.port, 0) << "python3 could not start the fake gateway";
    ztest::CaptureSink log;
    auto client = make_miniupnpc_client("127.0.0.1");
    UpnpArgs args{8080, 9080, 8443, true, std::string("127.0.0.1")};
    args.search_timeout_ms = 2000;  // the search waits its whole time for more answers
    upnp_task(args, *client, log);

    std::vector<std::string> out = {
        "UPnP: routeur trouve a 127.0.0.1:" + std::to_string(gateway.port),
        "UPnP: port 8080 (HTTP) ouvert sur le routeur",
        "UPnP: port 9080 (P2P) ouvert sur le routeur",
        "UPnP: port 8443 (HTTPS) ouvert sur le routeur",
        kRule,
        "IP externe: 203.0.113.7",
        "Accessible depuis Internet:",
        "   http://203.0.113.7:8080",
        "   https://203.0.113.7:8443",
        kRule,
    };
    // Index 2 is the P2P line, after the router and HTTP lines; the refusal shows up in the error
    // lines instead.
    if (!c.refused.empty()) out.erase(out.begin() + 2);
    EXPECT_EQ(log.out_lines(), out) << c.name;
    EXPECT_EQ(log.err_lines(), c.err) << c.name;

    std::vector<std::string> actions;
    // Search lines are dropped because their number depends on the client's discovery, not on the
    // task.
    for (const auto& line : ztest::split_lines(ztest::read_file(log_path)))
      if (!line.starts_with("M-SEARCH")) actions.push_back(line);
    // The client may ask for the address while it validates the gateway.
    while (!actions.empty() && actions.front() == "GetExternalIPAddress") actions.erase(actions.begin());
    // The same list serves both cases, because the gateway logs a mapping it refuses too. The
    // final address request survives the trimming above, which stops at the first mapping.
    const std::vector<std::string> expected = {
        "AddPortMapping TCP 8080 127.0.0.1 8080 3600 Zanvo HTTP API",
        "AddPortMapping TCP 9080 127.0.0.1 9080 3600 Zanvo P2P",
        "AddPortMapping TCP 8443 127.0.0.1 8443 3600 Zanvo HTTPS",
        "GetExternalIPAddress",
    };
    EXPECT_EQ(actions, expected) << c.name;
  }
}

}  // namespace
