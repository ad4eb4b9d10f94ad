// HTTPS: configuration from PEM files, serving, and the report lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "http_client.hpp"
#include "server_fixture.hpp"
#include "support/prerequisite.hpp"

using namespace ztest_http;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Exercises HTTPS from PEM files to answered requests and logged handshake errors. The tests share
// one set of certificates and keys, made on the first call of pem(), and write the files they need
// through Pem::path, which returns the name to pass on. The serving tests load a configuration,
// start the fixture with the hello handler and read from the answer's body whether TLS was used
// and which HTTP version arrived. Clients are libcurl, raw sockets, and Python or Node scripts.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the file is complete when this
// returns; an existing file is replaced.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Self-signed material made by the openssl command, once per test run.
struct Pem {
  fs::path dir;
  // These stay empty when ok is false, so a test checks ok before it uses them.
  std::string rsa_cert, rsa_key, ec_cert, ec_key;
  Pem() {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir = fs::temp_directory_path() / ("zapi-http-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto run = [&](const std::string& cmd) {
      return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
    };
    std::string d = dir.string();
    // The chain stops at the first command that fails, so a missing openssl leaves ok false. The
    // last command rewrites the EC key in its SEC1 form, the one kept in ec_key.
    ok = run("openssl req -x509 -newkey rsa:2048 -keyout " + d + "/rsa.key -out " + d +
             "/rsa.crt -days 2 -nodes -subj /CN=localhost") &&
         run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " + d + "/ec.key -out " + d +
             "/ec.crt -days 2 -nodes -subj /CN=localhost") &&
         run("openssl ec -in " + d + "/ec.key -out " + d + "/ec-sec1.key");
    if (ok) {
      rsa_cert = slurp(dir / "rsa.crt");
      rsa_key = slurp(dir / "rsa.key");
      ec_cert = slurp(dir / "ec.crt");
      ec_key = slurp(dir / "ec-sec1.key");
    }
  }
  // The only instance is the static one in pem(), so the files last until the process exits
  // normally.
  ~Pem() { fs::remove_all(dir); }
  bool ok = false;
  // A second call with the same name overwrites the file, so an earlier path then leads to the new
  // text; the tests load each file before they reuse its name.
  std::string path(const std::string& name, const std::string& text) const {
    write(dir / name, text);
    return (dir / name).string();
  }
};

const Pem& pem() {
  static Pem p;
  return p;
}

// The body tells how the request came in: HTTP/1.1 over TLS gives "hello tls v=11", HTTP/2 over
// TLS "hello tls v=20".
zapi::http::Handler hello() {
  return [](zapi::http::Request&& req) -> zapi::http::Reply {
    zapi::http::Response r;
    r.body = "hello " + std::string(req.tls ? "tls" : "plain") + " v=" + std::to_string(req.http_version);
    return r;
  };
}

TEST(TlsConfig, ReadsChainAndFirstPrivateKey) {
  ZTEST_REQUIRE(pem().ok, "the openssl command is not available");
  const auto& p = pem();
  struct Case {
    // An empty error_prefix means the files must load; otherwise loading must fail with an error
    // that starts with it.
    std::string name, cert, key, error_prefix;
  } cases[] = {
      {"rsa pkcs8", p.rsa_cert, p.rsa_key, ""},
      {"ec sec1 after a certificate", p.ec_cert, p.ec_cert + p.ec_key, ""},
      {"two certificates with a comment between", p.rsa_cert + "a comment\n" + p.ec_cert, p.rsa_key, ""},
      {"key file with only a certificate", p.rsa_cert, p.rsa_cert, "no private key found"},
      {"key of another certificate", p.rsa_cert, p.ec_key, "invalid TLS config: "},
      {"no certificate", "nothing\n", p.rsa_key, "invalid TLS config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = zapi::http::load_tls_config(p.path("c.pem", c.cert), p.path("k.pem", c.key));
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(cfg.ok()) << (cfg.ok() ? "" : cfg.error());
    } else {
      ASSERT_FALSE(cfg.ok());
      // With a start position of 0, rfind can match only at the very beginning, so 0 means the
      // error starts with the prefix.
      EXPECT_EQ(cfg.error().rfind(c.error_prefix, 0), 0u) << cfg.error();
    }
  }
  // The error names the file's role, not its path: none.pem is reported as cert.pem here and as
  // key.pem below.
  auto missing = zapi::http::load_tls_config((p.dir / "none.pem").string(), p.path("k.pem", p.rsa_key));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("read cert.pem: ", 0), 0u);
  auto missing_key = zapi::http::load_tls_config(p.path("c.pem", p.rsa_cert), (p.dir / "none.pem").string());
  ASSERT_FALSE(missing_key.ok());
  EXPECT_EQ(missing_key.error().rfind("read key.pem: ", 0), 0u);
}

// The order matters: the cases that must log nothing run first, because the end of the test
// expects exactly three lines, in the order their connections failed.
TEST(Https, ServesAndReportsOnlyRealFailures) {
  ZTEST_REQUIRE(pem().ok, "the openssl command is not available");
  const auto& p = pem();
  auto cfg = zapi::http::load_tls_config(p.path("c.pem", p.rsa_cert), p.path("k.pem", p.rsa_key));
  ASSERT_TRUE(cfg.ok());
  TestServer server;
  zapi::http::ServerOptions o;
  // Short enough that the silent client below is cut well within its 3 second wait.
  o.tls_handshake_timeout = 500ms;
  server.start(hello(), o, *cfg);

  FetchOptions insecure;
  // The certificate is self-signed, so a verifying client would refuse it.
  insecure.insecure_tls = true;
  auto r = fetch(server.url("/x", true), insecure);
  EXPECT_EQ(r.body, "hello tls v=11") << r.error;
  EXPECT_TRUE(server.log.err_lines().empty());

  // An established TLS connection dropped without a TLS close, mid-request
  // and between requests: no line. The client is python's ssl module.
  const bool have_python_ssl = std::system("python3 -c 'import ssl' >/dev/null 2>&1") == 0;
  if (have_python_ssl) {
    // The first round sends a request line without the end of its head, the second sends nothing.
    // Detaching the descriptor from the SSL object lets the script shut down the bare socket, so
    // the server sees the end of the stream with no TLS close before it.
    std::string script = p.path("drop.py",
                                "import socket, ssl, sys\n"
                                "c = ssl.create_default_context()\n"
                                "c.check_hostname = False\n"
                                "c.verify_mode = ssl.CERT_NONE\n"
                                "for payload in (b'GET /x HTTP/1.1\\r\\n', b''):\n"
                                "    raw = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                                "    s = c.wrap_socket(raw)\n"
                                "    s.send(payload) if payload else None\n"
                                "    raw2 = socket.socket(fileno=s.detach())\n"
                                // FIN first, then drain what the server sent
                                // (session tickets), so no reset races the EOF.
                                "    raw2.shutdown(socket.SHUT_WR)\n"
                                "    raw2.settimeout(2.0)\n"
                                "    try:\n"
                                "        while raw2.recv(4096): pass\n"
                                "    except OSError: pass\n"
                                "    raw2.close()\n");
    EXPECT_EQ(std::system(("python3 " + script + " " + std::to_string(server.port)).c_str()), 0);
    // A line that must not appear cannot be waited for, so a late one gets 300 ms to show up.
    std::this_thread::sleep_for(300ms);
    auto quiet = server.log.err_lines();
    // The message is built only when the check fails, and then there is a first line to print.
    EXPECT_TRUE(quiet.empty()) << quiet.front();
  }

  // A bare TCP connect that closes before the handshake: one line.
  { RawConnection bare(server.port); }
  // A client that says nothing: cut at the handshake time-out, one line.
  RawConnection silent(server.port);
  // Waiting for the cut here also keeps the log in order: this line is written before the plain
  // HTTP client connects.
  EXPECT_TRUE(silent.closed_within(3s));
  // Plain HTTP sent to the TLS port: a handshake error too.
  RawConnection plain(server.port);
  plain.send_all("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  plain.closed_within(3s);
  std::this_thread::sleep_for(200ms);
  auto lines = server.log.err_lines();
  // Stops the test on a wrong count, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("[HTTPS] TLS handshake error: ", 0), 0u) << l;
  // Only the first two reasons are checked; the plain HTTP client's line is held to the common
  // prefix alone.
  EXPECT_NE(lines[0].find("eof"), std::string::npos);
  EXPECT_NE(lines[1].find("timed out"), std::string::npos);
  // Checked last so that the other checks run even without Python.
  ZTEST_REQUIRE(have_python_ssl, "python3 with its ssl module is not available: the dropped-connection check did not run");
}

// Node offers an empty protocol list and starts HTTP/2 at once, so the server has to recognise it
// from the first bytes after the handshake.
TEST(Https, Http2PrefaceAfterHandshakeWithoutAlpn) {
  ZTEST_REQUIRE(pem().ok, "the openssl command is not available");
  ZTEST_REQUIRE(std::system("node -e 'require(\"http2\")' >/dev/null 2>&1") == 0, "node is not available");
  const auto& p = pem();
  auto cfg = zapi::http::load_tls_config(p.path("c.pem", p.rsa_cert), p.path("k.pem", p.rsa_key));
  ASSERT_TRUE(cfg.ok());
  TestServer server;
  server.start(hello(), {}, *cfg);
  // No protocol is announced, so the client speaks HTTP/2 by prior knowledge.
  std::string script = p.path("h2.js",
                              "const http2=require('http2');"
                              "const s=http2.connect('https://127.0.0.1:" + std::to_string(server.port) +
                                  "',{rejectUnauthorized:false,ALPNProtocols:[]});"
                              "s.on('error',e=>{console.log('error',e.message);process.exit(1)});"
                              "const r=s.request({':path':'/x'});let b='';r.on('data',d=>b+=d);"
                              "r.on('end',()=>{console.log(b);process.exit(0)});r.end();"
                              "setTimeout(()=>process.exit(2),5000);");
  // Error output is merged in, so a failing script shows its reason in the comparison below. The
  // script ends itself after 5 seconds at the latest, which bounds the read loop.
  FILE* out = ::popen(("node " + script + " 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buf[256] = {};
  std::string text;
  while (std::fgets(buf, sizeof buf, out)) text += buf;
  ::pclose(out);
  EXPECT_EQ(text, "hello tls v=20\n");
}

}  // namespace
