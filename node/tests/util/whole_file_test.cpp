// The small files of the data directory, written whole under a temporary
// name of their own, then named: once, never over another writer's file,
// whatever the file system offers to name them, and with nothing left beside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/prerequisite.hpp"
#include "support/refused_calls.hpp"
#include "util/whole_file.hpp"

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string name = (fs::temp_directory_path() / "zwhole-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(path)) out.insert(entry.path().filename().string());
    return out;
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

mode_t mode_of(const fs::path& p) {
  struct stat info {};
  return ::stat(p.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool can_refuse_calls() { return ztest::run_with_refused_calls({}, [] { return 0; }) == 0; }

TEST(WholeFile, TemporaryNames) {
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {"node_key.new-Ab12Cd", true},  {"node_key.new-000000", true},  {"node_key.new-Ab12C", false},
      {"node_key.new-Ab12Cde", false}, {"node_key.new-Ab-2Cd", false}, {"node_key.tmp", false},
      {"node_key", false},            {"xnode_key.new-Ab12Cd", false}, {"node_key.old-Ab12Cd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(util::is_temporary_name(c.name, "node_key"), c.temporary) << c.name;
}

// A file made on a file system with hard links, on one without (FAT refuses
// them with EPERM, others with EXDEV or ENOTSUP), and on one that renames
// only by replacing: each time it holds its text whole under its name, a
// second writer does not replace it, a writer that finds another's file
// appear while it is about to name its own keeps the other's, and no
// temporary file is left. A link refused for another reason is a failure,
// not a cue to name the file some other way.
TEST(WholeFile, CreateNamesAFileOnceWhateverTheFileSystemOffers) {
  ZTEST_REQUIRE(can_refuse_calls(), "seccomp filters cannot be set here");
  std::vector<ztest::RefusedCall> no_rename{{__NR_renameat2, EINVAL}};
  auto both = [&](int link_error) {
    auto calls = ztest::no_hard_links(link_error);
    calls.insert(calls.end(), no_rename.begin(), no_rename.end());
    return calls;
  };
  const struct {
    const char* name;
    std::vector<ztest::RefusedCall> refused;
    int error;  // what the first creation fails with (0: it names the file)
  } cases[] = {
      {"hard links", {}, 0},
      {"no hard links (EPERM)", ztest::no_hard_links(EPERM), 0},
      {"no hard links (EXDEV)", ztest::no_hard_links(EXDEV), 0},
      {"no hard links (ENOTSUP), no exclusive rename", both(ENOTSUP), 0},
      {"no hard links (EPERM), no exclusive rename", both(EPERM), 0},
      {"a link refused for want of room", ztest::no_hard_links(ENOSPC), ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const std::string made = (folder.path / "record").string(), raced = (folder.path / "raced").string();
    const int status = ztest::run_with_refused_calls(c.refused, [&] {
      const util::Creation first = util::create_whole(made, "first", 0600);
      if (c.error != 0) return first.error == c.error && !first.made ? 0 : 1;
      if (first.error != 0 || !first.made) return 2;
      const util::Creation second = util::create_whole(made, "second", 0600);
      if (second.error != 0 || second.made) return 3;
      const util::Creation late = util::create_whole(raced, "mine", 0600, [&] { write(raced, "theirs"); });
      if (late.error != 0 || late.made) return 4;
      return 0;
    });
    EXPECT_EQ(status, 0);
    if (status != 0) continue;
    if (c.error != 0) {
      EXPECT_EQ(folder.names(), std::set<std::string>{});
      continue;
    }
    EXPECT_EQ(read(made), "first");
    EXPECT_EQ(mode_of(made), 0600u);
    EXPECT_EQ(read(raced), "theirs");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"raced", "record"}));
  }
}

// The start that holds the folder removes temporary files, and only once it
// has its own file named: a writer whose temporary file went so takes that
// file as the one made, and fails only when no file has the name.
TEST(WholeFile, AWriterWhoseTemporaryFileWasRemovedKeepsTheFileNamedMeanwhile) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named meanwhile" : "no file named");
    Folder folder;
    const fs::path path = folder.path / "node_key";
    const util::Creation created = util::create_whole(path.string(), "mine", 0600, [&] {
      for (const auto& name : folder.names())
        if (util::is_temporary_name(name, "node_key")) fs::remove(folder.path / name);
      if (named) write(path, "theirs");
    });
    EXPECT_FALSE(created.made);
    EXPECT_EQ(created.error, named ? 0 : ENOENT);
    EXPECT_EQ(folder.names(), named ? std::set<std::string>{"node_key"} : std::set<std::string>{});
    if (named) EXPECT_EQ(read(path), "theirs");
  }
}

// A replacement is whole or nothing: a file whose flush to disk fails does
// not take the name, and the old one stays as it was.
TEST(WholeFile, AReplacementThatCannotReachTheDiskLeavesTheOldFile) {
  ZTEST_REQUIRE(can_refuse_calls(), "seccomp filters cannot be set here");
  Folder folder;
  const fs::path file = folder.path / "lock";
  write(file, "old");
  const int status = ztest::run_with_refused_calls({{__NR_fsync, EIO}}, [&] {
    return util::replace_whole(file.string(), "new", 0644) == EIO ? 0 : 1;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(read(file), "old");
  EXPECT_EQ(folder.names(), std::set<std::string>{"lock"});

  ASSERT_EQ(util::replace_whole(file.string(), "new", 0644), 0);
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(folder.names(), std::set<std::string>{"lock"});
}

}  // namespace
