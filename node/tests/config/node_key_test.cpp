/*
 * Checks how a node key is parsed, made, kept and refused. The parser is tried on plain strings;
 * the file tests run load_or_create_node_key on a fresh temporary folder and then read the folder
 * back. A race is staged without threads: the callback handed to an outer start runs a whole inner
 * start on the same folder, so the order of steps is fixed. The log goes to a CaptureSink, where
 * the tests look for warnings and for secrets that must not be in them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "config/node_key.hpp"
#include "support/capture_sink.hpp"
#include "support/prerequisite.hpp"
#include "support/refused_calls.hpp"
#include "ztypes/zsign.hpp"

using namespace config;
namespace fs = std::filesystem;

namespace {
struct TmpDir {
  fs::path path;
  TmpDir() {
    std::string tmpl = (fs::temp_directory_path() / "znodekey-XXXXXX").string();
    // mkdtemp writes over the six X characters in place, so it needs a writable buffer; it returns
    // a pointer into that buffer, which path then copies.
    path = ::mkdtemp(tmpl.data());
  }
  ~TmpDir() {
    std::error_code ec;
    // A test may have taken write permission from the folder, and entries cannot be unlinked from
    // a folder without it. The error_code overloads keep this destructor from throwing.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(NodeKeyText, Table) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;  // id, evm; nothing = invalid format
  };
  const std::string hex40 = "00112233445566778899aabbccddeeff00112233";
  // With three or more parts the second is taken as the address unchanged. With two, the address
  // is 0x plus what follows the first four characters of the id, at most 40 of them: abcde:fghij
  // gives 0xe, abcd:x gives a bare 0x, and abc:def is refused.
  const Case cases[] = {
      {"zPub" + hex40 + ":0x" + hex40 + ":zSec" + std::string(64, 'a'), std::pair{"zPub" + hex40, "0x" + hex40}},
      {"zPub" + hex40 + ":zSec" + std::string(64, 'a'), std::pair{"zPub" + hex40, "0x" + hex40}},
      {"zPub" + hex40 + "ffff:zSec", std::pair{"zPub" + hex40 + "ffff", "0x" + hex40}},  // cut to 40
      {"a:b:c:d", std::pair<std::string, std::string>{"a", "b"}},
      {"zPubX:0xY:zSec\n", std::pair<std::string, std::string>{"zPubX", "0xY"}},
      {"abcde:fghij", std::pair<std::string, std::string>{"abcde", "0xe"}},
      {"abcd:x", std::pair<std::string, std::string>{"abcd", "0x"}},
      {":x:y", std::pair<std::string, std::string>{"", "x"}},
      {"onlyonepart", std::nullopt},
      {"", std::nullopt},
      {"abc:def", std::nullopt},  // two parts, first shorter than 4
  };
  for (const auto& c : cases) {
    auto r = parse_node_key_text(c.text);
    if (!c.want) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "Invalid node key format");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->node_id, c.want->first);
      EXPECT_EQ(r->evm_address, c.want->second);
    }
  }
}

TEST(NodeKeyFile, CreatedOnceOwnerOnlyAndStable) {
  TmpDir dir;
  ztest::CaptureSink log;
  auto first = load_or_create_node_key(dir.path, log);
  ASSERT_TRUE(first) << first.error();
  fs::path file = dir.path / "node_key";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = slurp(file);
  // 44 characters of id, a colon, 42 of address, a colon and 68 of secret make 156. The address
  // therefore starts at 45 and the secret at 88.
  EXPECT_EQ(text.size(), 156u);
  // The back reference demands the same 40 digits in both addresses, and the whole text must
  // match, so a trailing newline would fail.
  EXPECT_TRUE(std::regex_match(text, std::regex("zPub([0-9a-f]{40}):0x\\1:zSec[0-9a-f]{64}"))) << "bad form";
  EXPECT_EQ(first->node_id, text.substr(0, 44));
  EXPECT_EQ(first->evm_address, text.substr(45, 42));
  EXPECT_FALSE(fs::exists(dir.path / "node_key.tmp"));
  // The addresses are those of the stored secret.
  auto pair = ztypes::key_pair_from_secret_text(text.substr(88));
  ASSERT_TRUE(pair) << pair.error().text();
  auto forms = ztypes::key_text_forms(*pair);
  EXPECT_EQ(forms.native_address, first->node_id);
  EXPECT_EQ(forms.evm_address, first->evm_address);
  EXPECT_TRUE(log.lines().empty());

  auto second = load_or_create_node_key(dir.path, log);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->node_id, first->node_id);
  EXPECT_EQ(slurp(file), text);  // never replaced
}

// Starts racing on one new data directory each make a key; one is kept
// and every start goes on with it. Here a whole second start runs where the
// first has its key on disk and is about to name it.
TEST(NodeKeyFile, StartsRacingOnOneDirectoryAllReadTheKeyKept) {
  TmpDir dir;
  ztest::CaptureSink log;
  std::string inner_id, inner_error;
  // The inner start finds no key under the final name, makes one and is first to name it; the
  // outer start must then give up its own and return the inner one's id.
  auto outer = load_or_create_node_key(dir.path, log, [&] {
    auto inner = load_or_create_node_key(dir.path, log);
    if (inner) inner_id = inner->node_id;
    else inner_error = inner.error();
  });
  // Compared before the ids so that a failed inner start shows its message. If the callback never
  // ran, inner_id stays empty and the id check below fails.
  EXPECT_EQ(inner_error, "");
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_EQ(outer->node_id, inner_id);
  const std::string text = slurp(dir.path / "node_key");
  EXPECT_EQ(text.size(), 156u);
  EXPECT_EQ(text.substr(0, 44), inner_id);
  // Neither start left a file of its own beside the key.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"node_key"});
}

// A data folder on a file system without hard links (a FAT stick refuses
// link(2) with EPERM; others with EXDEV, and some rename only by replacing)
// still gets its key, whole and owner-only, and two starts racing on it
// still go on with one key.
TEST(NodeKeyFile, MadeOnAFileSystemWithoutHardLinks) {
  ZTEST_REQUIRE(ztest::run_with_refused_calls({}, [] { return 0; }) == 0, "seccomp filters cannot be set here");
  auto without_rename = ztest::no_hard_links(EXDEV);
  // EINVAL is what Linux gives for a renameat2 flag the file system does not support, so this case
  // has neither link nor a rename that refuses to replace.
  without_rename.push_back({__NR_renameat2, EINVAL});
  const struct {
    const char* name;
    std::vector<ztest::RefusedCall> refused;
  } cases[] = {{"EPERM", ztest::no_hard_links(EPERM)}, {"EXDEV, no exclusive rename", without_rename}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TmpDir alone, raced;
    // The result of the body comes back as the status: 1 when the lone start fails, 2 when the
    // outer start fails, 3 when the two ids differ. A failed inner start leaves inner_id empty and
    // so also ends in 3.
    const int status = ztest::run_with_refused_calls(c.refused, [&] {
      ztest::CaptureSink log;
      if (!load_or_create_node_key(alone.path, log)) return 1;
      std::string inner_id;
      auto outer = load_or_create_node_key(raced.path, log, [&] {
        if (auto inner = load_or_create_node_key(raced.path, log)) inner_id = inner->node_id;
      });
      if (!outer) return 2;
      return outer->node_id == inner_id ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    for (const fs::path& dir : {alone.path, raced.path}) {
      struct stat st {};
      ASSERT_EQ(::stat((dir / "node_key").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_TRUE(std::regex_match(slurp(dir / "node_key"), std::regex("zPub([0-9a-f]{40}):0x\\1:zSec[0-9a-f]{64}")));
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"node_key"});
    }
  }
}

TEST(NodeKeyFile, FreshKeysDiffer) {
  auto a = generate_node_key_text();
  auto b = generate_node_key_text();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(NodeKeyFile, Failures) {
  TmpDir dir;
  ztest::CaptureSink log;
  // A stale temporary file from a crash does not block creation.
  std::ofstream(dir.path / "node_key.tmp") << "zPub";
  ASSERT_TRUE(load_or_create_node_key(dir.path, log));

  TmpDir bad;
  std::ofstream(bad.path / "node_key") << "single";
  auto r = load_or_create_node_key(bad.path, log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid node key format");

  TmpDir latin;
  // The byte 0xE9 followed by a colon is not valid UTF-8, so this is a read error, not a format
  // error, and the message must not quote the secret.
  std::ofstream(latin.path / "node_key") << "zPub\xe9:0x:zSecdeadbeef";
  r = load_or_create_node_key(latin.path, log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to read node key: ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find("deadbeef"), std::string::npos);

  TmpDir big;
  // Split at the colon this would pass as a two-part key, so only the size limit can refuse it.
  std::ofstream(big.path / "node_key") << std::string(kMaxNodeKeyBytes + 1, 'a') << ":b";
  r = load_or_create_node_key(big.path, log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read node key: file too large");

  TmpDir dir_as_key;
  fs::create_directory(dir_as_key.path / "node_key");
  r = load_or_create_node_key(dir_as_key.path, log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to read node key: ", 0), 0u) << r.error();

  if (::geteuid() != 0) {  // root writes anywhere
    TmpDir ro;
    // Read and search permission let the start see that no key is there; creating one then fails,
    // which gives the write error and not the read error.
    fs::permissions(ro.path, fs::perms::owner_read | fs::perms::owner_exec);
    r = load_or_create_node_key(ro.path, log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to write node key: ", 0), 0u) << r.error();
  }
}

TEST(NodeKeyFile, WarnsWhenOthersCanRead) {
  TmpDir dir;
  std::ofstream(dir.path / "node_key") << "zPubA:0xA:zSecB";
  // Mode 0644. The key still loads; the start warns once, and the warning must not carry the
  // secret.
  fs::permissions(dir.path / "node_key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
  ztest::CaptureSink log;
  auto r = load_or_create_node_key(dir.path, log);
  ASSERT_TRUE(r);
  ASSERT_EQ(log.err_lines().size(), 1u);
  EXPECT_NE(log.err_lines()[0].find("chmod 600"), std::string::npos);
  EXPECT_EQ(log.err_lines()[0].find("zSec"), std::string::npos);
}
