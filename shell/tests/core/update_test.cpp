// Signed updates: minisign signatures made here with libsodium, the manifest
// check, and install_update's refusals that leave nothing installed.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/minisign.hpp"
#include "core/settings.hpp"
#include "core/update.hpp"
#include "support/fake_http.hpp"
#include "support/node_process.hpp"

using namespace zshell;
using zshell_test::FakeHttpServer;
using zshell_test::json_answer;

namespace {

// A minisign key pair made for the test; the secret never leaves it.
struct TestSigner {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];

  TestSigner() {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and a test may create several signers.
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  std::string bytes(const unsigned char* data, size_t n) const { return std::string(reinterpret_cast<const char*>(data), n); }
  // The payload is 2 tag bytes, 8 id bytes and 32 key bytes, 42 in all, which makes 56 Base64
  // characters. The tag here stays "Ed" whichever mode sign() uses.
  std::string key_file() const {
    return "untrusted comment: minisign public key\n" + base64_encode("Ed" + bytes(id, 8) + bytes(pk, 32)) + "\n";
  }
  // The setting is the whole key file, comment line included, encoded once more, so the key sits
  // in Base64 inside Base64.
  std::string key_setting() const { return base64_encode(key_file()); }
  std::string sign(const std::string& data, const std::string& trusted, bool prehashed = true) const {
    unsigned char signature[crypto_sign_BYTES];
    // Prehashed mode signs the 64-byte BLAKE2b digest of the data, the other mode the data itself.
    // The tag in front of the key id, "ED" or "Ed", tells the verifier which one to repeat.
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      crypto_sign_detached(signature, nullptr, digest, sizeof digest, sk);
    } else {
      crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    }
    // The second signature covers the 64 raw signature bytes followed by the comment text, without
    // its "trusted comment: " prefix or newline. It ties the signed version to this one signature.
    std::string global_input = bytes(signature, sizeof signature) + trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" +
           base64_encode(std::string(prehashed ? "ED" : "Ed") + bytes(id, 8) + bytes(signature, sizeof signature)) +
           "\ntrusted comment: " + trusted + "\n" + base64_encode(bytes(global, sizeof global)) + "\n";
  }
};

// Throws instead of asserting because gtest's ASSERT macros need a void function, and callers use
// the result inside expressions.
MinisignKey key_of(const TestSigner& signer) {
  auto key = parse_minisign_key_setting(signer.key_setting());
  if (!key) throw std::runtime_error(key.error());
  return *key;
}

// Flips one Base64 character inside the signature bytes of a line (past the algorithm and key id).
std::string tamper_line(std::string file, int line_index) {
  // Finds the start of the line by skipping line_index newlines. The file must have that many,
  // since npos + 1 wraps to 0 and the search would begin again at the first line.
  size_t at = 0;
  for (int i = 0; i < line_index; ++i) at = file.find('\n', at) + 1;
  file[at + 40] = file[at + 40] == 'A' ? 'B' : 'A';
  return file;
}

// Accepts whatever it is given, so an empty call list shows that install_update refused before it
// reached the installer.
class RecordingInstaller final : public Installer {
 public:
  Result<Unit> install(const std::string& version, const std::string& package) override {
    calls.push_back({version, package});
    return Unit{};
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

// The literal is split because a hex escape takes every hex digit after it, and the E of ELF would
// become part of \x7f.
const std::string kPackage = "\x7f" "ELF the 3.2.2 package \r\n bytes";

}  // namespace

TEST(Minisign, SignaturesMadeWithLibsodiumVerifyInBothModes) {
  TestSigner signer;
  for (bool prehashed : {true, false}) {
    auto trusted = verify_minisign(key_of(signer), kPackage, signer.sign(kPackage, "version:3.2.2", prehashed));
    ASSERT_TRUE(trusted) << trusted.error();
    EXPECT_EQ(*trusted, "version:3.2.2");
  }
  // CRLF line ends are the same file.
  std::string crlf;
  for (char c : signer.sign(kPackage, "version:3.2.2")) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_minisign(key_of(signer), kPackage, crlf));
}

TEST(Minisign, TamperedInputsAreRefused) {
  TestSigner signer, stranger;
  std::string good = signer.sign(kPackage, "version:3.2.2");
  std::string changed_file = kPackage;
  changed_file[3] ^= 1;
  std::string edited_comment = good;
  // Both texts are 13 characters long and the signature lines stay untouched, so only the global
  // signature can reveal this edit.
  edited_comment.replace(edited_comment.find("version:3.2.2"), 13, "version:9.9.9");
  std::string swapped_id = good;
  {
    // Byte 2 of the decoded line is the first byte of the key id. Neither signature covers the id,
    // so both still match the key, and the refusal must come from comparing ids.
    auto lines = ztest::split_lines(good);
    auto raw = *base64_decode(lines[1]);
    raw[2] ^= 1;
    swapped_id = lines[0] + "\n" + base64_encode(raw) + "\n" + lines[2] + "\n" + lines[3] + "\n";
  }
  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    MinisignKey key;
  };
  // For "truncated Base64", the signature line encodes 74 bytes in 100 characters. Dropping the
  // last 4 leaves 96, which still decode, but to 72 bytes, two short of a whole signature.
  const Case cases[] = {
      {"one changed byte of the file", changed_file, good, key_of(signer)},
      {"changed signature", kPackage, tamper_line(good, 1), key_of(signer)},
      {"changed global signature", kPackage, tamper_line(good, 3), key_of(signer)},
      {"edited trusted comment", kPackage, edited_comment, key_of(signer)},
      {"another key", kPackage, good, key_of(stranger)},
      {"another key's signature", kPackage, stranger.sign(kPackage, "version:3.2.2"), key_of(signer)},
      {"swapped key id", kPackage, swapped_id, key_of(signer)},
      {"truncated file", kPackage, good.substr(0, good.size() / 2), key_of(signer)},
      {"truncated Base64", kPackage, good.substr(0, good.find("\ntrusted") - 4) + good.substr(good.find("\ntrusted")),
       key_of(signer)},
      {"empty", kPackage, "", key_of(signer)},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_minisign(c.key, c.data, c.signature)) << c.name;
}

TEST(Minisign, TheBuiltInKeySettingIsAMinisignKeyFile) {
  // This checks only that the key parses; no signature is verified against it.
  auto key = parse_minisign_key_setting(updater_pubkey());
  EXPECT_TRUE(key) << key.error();
}

// A release server: the manifest at /latest.json, the package at /pkg.
struct Release {
  TestSigner signer;
  std::string version = "3.2.2";
  std::string package = kPackage;
  std::string signature;
  unsigned package_status = 200;
  // Declared last so that it is destroyed first: its destructor joins the server thread before the
  // fields the handler reads go away.
  std::unique_ptr<FakeHttpServer> server;

  // Signs the package as it is now. A later change to package leaves this signature stale, which
  // the "tampered file" case relies on.
  Release() { signature = signer.sign(package, "version:3.2.2"); }
  // Call this before settings() or downloads(), which both dereference server. The handler keeps a
  // pointer to this object and reads the fields at each request, on the server's thread, so the
  // object must stay in place.
  void serve() {
    server = std::make_unique<FakeHttpServer>([this](const zshell_test::SeenRequest& r) {
      if (r.target == "/latest.json")
        return json_answer(nlohmann::json{{"version", version},
                                          {"notes", "fixes"},
                                          {"packages",
                                           {{"linux-x86_64",
                                             {{"url", server->base_url() + "/pkg"},
                                              {"size", package.size()},
                                              {"minisig", base64_encode(signature)}}}}}}
                               .dump());
      return zshell_test::FakeAnswer{package_status, package, {}};
    });
  }
  // The running version is 3.2.1, one patch below the default offer. Each call builds new
  // settings, which count as a separate updater; only copies of one result share the install turn.
  UpdaterSettings settings() const {
    return UpdaterSettings{server->base_url() + "/latest.json", signer.key_setting(), "3.2.1"};
  }
  size_t downloads() const {
    size_t n = 0;
    for (const auto& r : server->requests()) n += r.target == "/pkg";
    return n;
  }
};

TEST(InstallUpdate, AVerifiedPackageReachesTheInstaller) {
  Release release;
  release.serve();
  RecordingInstaller installer;
  auto client = make_curl_client();
  auto answer = install_update(*client, release.settings(), installer);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"("installed version 3.2.2")");
  ASSERT_EQ(installer.calls.size(), 1u);
  EXPECT_EQ(installer.calls[0].first, "3.2.2");
  EXPECT_EQ(installer.calls[0].second, kPackage);
}

// The program's updater installs one package at a time: a second install
// while one runs is refused, and the turn comes back once it ends. The
// settings are copied, as the program's commands copy them.
TEST(InstallUpdate, OneInstallAtATimePerUpdater) {
  // Good for one install only, as setting the promise a second time would throw.
  struct HeldInstaller final : Installer {
    std::promise<void> entered;
    std::shared_future<void> go;
    Result<Unit> install(const std::string&, const std::string&) override {
      entered.set_value();
      go.wait();
      return Unit{};
    }
  };
  Release release;
  release.serve();
  const UpdaterSettings settings = release.settings();
  std::promise<void> let_go;
  HeldInstaller held;
  held.go = let_go.get_future().share();
  auto entered = held.entered.get_future();
  std::thread first([&] {
    auto client = make_curl_client();
    auto answer = install_update(*client, UpdaterSettings(settings), held);
    EXPECT_TRUE(answer) << answer.error();
  });
  // Wait until the first install is inside its installer and surely holds the turn; otherwise the
  // second call could win the race.
  entered.wait();

  RecordingInstaller second;
  auto client = make_curl_client();
  auto refused = install_update(*client, UpdaterSettings(settings), second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "install failed: an update is already being installed");
  // Another updater (its own settings) is not held by this one's install.
  auto other = install_update(*client, release.settings(), second);
  EXPECT_TRUE(other) << other.error();

  let_go.set_value();
  // Joining first makes sure install_update has returned and given the turn back before the next
  // attempt.
  first.join();
  auto again = install_update(*client, UpdaterSettings(settings), second);
  EXPECT_TRUE(again) << again.error();
  // The two calls are the other updater's and the repeated one; the refused install never reached
  // the installer.
  EXPECT_EQ(second.calls.size(), 2u);
}

TEST(InstallUpdate, RefusedPackagesAreNeitherInstalledNorRun) {
  TestSigner stranger;
  struct Case {
    const char* name;
    std::function<void(Release&)> change;
    const char* text;
  };
  // Each change spoils one thing. Flipping a bit keeps the package size equal to the manifest's,
  // and the 3.2.0 signature is genuine, so only the comparison with the offered 3.2.2 can refuse
  // it.
  const Case cases[] = {
      {"tampered file", [](Release& r) { r.package[5] ^= 1; }, "install failed: signature verification failed"},
      {"tampered signature", [](Release& r) { r.signature = tamper_line(r.signature, 1); },
       "install failed: signature verification failed"},
      {"another key", [&](Release& r) { r.signature = stranger.sign(r.package, "version:3.2.2"); },
       "install failed: the signature was made with another key"},
      {"truncated signature file", [](Release& r) { r.signature.resize(r.signature.size() / 2); },
       "install failed: invalid signature file"},
      {"old package offered as newer", [](Release& r) { r.signature = r.signer.sign(r.package, "version:3.2.0"); },
       "install failed: the signed version does not match the offered version"},
      {"download 404", [](Release& r) { r.package_status = 404; },
       "install failed: `Download request failed with status: 404 Not Found`"},
  };
  for (const auto& c : cases) {
    Release release;
    // The change comes after the constructor has signed and before the server starts, so no
    // request sees a half-changed release.
    c.change(release);
    release.serve();
    RecordingInstaller installer;
    auto client = make_curl_client();
    auto answer = install_update(*client, release.settings(), installer);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error(), c.text) << c.name;
    EXPECT_TRUE(installer.calls.empty()) << c.name;
  }
}

TEST(InstallUpdate, UpToDateOrUnreachableDownloadsNothing) {
  Release release;
  release.version = "3.2.1";
  release.serve();
  RecordingInstaller installer;
  auto client = make_curl_client();
  auto answer = install_update(*client, release.settings(), installer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"("no update available")");
  EXPECT_EQ(release.downloads(), 0u);

  auto unreachable = release.settings();
  unreachable.endpoint = "http://127.0.0.1:" + std::to_string(ztest::free_port()) + "/latest.json";
  auto failed = install_update(*client, unreachable, installer);
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // network error's own wording open.
  EXPECT_EQ(failed.error().rfind("update check failed: ", 0), 0u) << failed.error();
  EXPECT_TRUE(installer.calls.empty());
}

TEST(CheckUpdate, AnswersTheRecordAndPrintsOneLineForAFailedCheck) {
  Release release;
  release.serve();
  auto client = make_curl_client();
  std::vector<std::string> lines;
  auto print = [&](const std::string& line) { lines.push_back(line); };
  auto offered = check_update(*client, release.settings(), print);
  ASSERT_TRUE(offered);
  // The answer is compared as text, so key order and spacing matter too.
  EXPECT_EQ(*offered, R"({"available":true,"current_version":"3.2.1","version":"3.2.2"})");
  EXPECT_TRUE(lines.empty());

  auto unreachable = release.settings();
  unreachable.endpoint = "http://127.0.0.1:" + std::to_string(ztest::free_port()) + "/latest.json";
  auto failed = check_update(*client, unreachable, print);
  // Unlike install_update, a check that cannot reach the server still succeeds: it answers that
  // nothing is available and prints the reason.
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, R"({"available":false,"current_version":"3.2.1","version":null})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("update check failed: ", 0), 0u);

  auto bad_key = release.settings();
  // A malformed key is returned as an error, not as an answer that no update is available.
  bad_key.pubkey = "not a key";
  EXPECT_FALSE(check_update(*client, bad_key, print));
}

TEST(Versions, SemanticPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Numbers compare by value (10 over 9, rc.10 over rc.2), a pre-release ranks below its release,
  // a shorter list of equal identifiers ranks lower, a word outranks a number, and build metadata
  // does not count.
  const Case cases[] = {{"3.2.2", "3.2.1", 1},       {"3.10.0", "3.9.9", 1},        {"3.2.1", "3.2.1", 0},
                        {"3.2.1-rc.1", "3.2.1", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
                        {"1.0.0-rc.2", "1.0.0-rc.10", -1}, {"1.0.0-beta", "1.0.0-2", 1}, {"3.2.1+b5", "3.2.1", 0}};
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  // Neither text is a semantic version: "3.2" lacks the patch number and "03.2.1" has a leading
  // zero.
  EXPECT_FALSE(compare_versions("3.2", "3.2.1"));
  EXPECT_FALSE(compare_versions("03.2.1", "3.2.1"));
}
