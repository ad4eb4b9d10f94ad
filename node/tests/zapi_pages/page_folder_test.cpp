// The page-folder rule: which folder counts, when the built-in copy is served.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "zapi/pages/page_folder.hpp"
#include "zapi/pages/pages.hpp"

namespace {

namespace fs = std::filesystem;
using zapi::pages::PageFolders;
using zapi::pages::read_page_in;

// Gives each test its own temporary root and three candidate folders under it. Only the root
// exists at first; a candidate comes into being when a test writes a file into it, so each test
// decides which folders count.
struct Folders {
  fs::path root;
  PageFolders folders;
  Folders() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/zapi-pages-XXXXXX";
    root = ::mkdtemp(pattern);
    folders.public_dir = (root / "env").string();
    folders.working_public = root / "cwd" / "public";
    folders.build_time = root / "build";
  }
  // remove_all deletes a symbolic link itself and not what it points to, so the tests with links
  // clean up in the same way.
  ~Folders() { fs::remove_all(root); }
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the next read.
    std::ofstream(path, std::ios::binary) << text;
  }
};

constexpr std::string_view kBuiltin = "<p>built-in</p>";

// Covers a PUBLIC_DIR that names a folder which does not exist, and then one that is not set at
// all.
TEST(ReadPage, NoFolderAnywhereGivesTheBuiltinCopy) {
  Folders f;
  EXPECT_EQ(read_page_in(f.folders, "index.html", kBuiltin), kBuiltin);
  f.folders.public_dir.reset();
  EXPECT_EQ(read_page_in(f.folders, "landing/index.html", kBuiltin), kBuiltin);
}

TEST(ReadPage, FirstExistingFolderWinsEvenWithoutTheFile) {
  Folders f;
  // This write is what makes the "env" folder exist, and with it the first candidate wins for each
  // later name.
  f.write(f.root / "env" / "index.html", "env index");
  f.write(f.folders.working_public / "swap.html", "cwd swap");
  f.write(f.folders.build_time / "swap.html", "build swap");
  EXPECT_EQ(read_page_in(f.folders, "index.html", kBuiltin), "env index");
  // PUBLIC_DIR exists: a missing file there goes straight to the built-in copy.
  EXPECT_EQ(read_page_in(f.folders, "swap.html", kBuiltin), kBuiltin);
}

TEST(ReadPage, MissingPublicDirFallsToWorkingFolderThenBuildFolder) {
  Folders f;
  f.write(f.folders.working_public / "downloads.html", "cwd downloads");
  f.write(f.folders.build_time / "downloads.html", "build downloads");
  EXPECT_EQ(read_page_in(f.folders, "downloads.html", kBuiltin), "cwd downloads");
  // The whole folder goes, not just the page, because the search moves on when a folder is missing
  // and not when a file is.
  fs::remove_all(f.root / "cwd");
  EXPECT_EQ(read_page_in(f.folders, "downloads.html", kBuiltin), "build downloads");
  f.folders.public_dir.reset();
  EXPECT_EQ(read_page_in(f.folders, "downloads.html", kBuiltin), "build downloads");
}

TEST(ReadPage, FolderFileRules) {
  Folders f;
  const fs::path dir = f.root / "env";
  f.write(dir / "landing" / "index.html", "landing page");
  f.write(dir / "empty.html", "");
  // In UTF-8 the byte E9 opens a three-byte sequence, and nothing follows it here, so the file is
  // not valid UTF-8 and the built-in copy is served.
  f.write(dir / "latin1.html", "caf\xe9");
  // One byte over the limit is refused, while the next file, exactly at the limit, is served
  // whole.
  f.write(dir / "big.html", std::string(zapi::pages::kMaxPageFileBytes + 1, 'a'));
  f.write(dir / "limit.html", std::string(zapi::pages::kMaxPageFileBytes, 'b'));
  fs::create_directories(dir / "folder.html");
  EXPECT_EQ(read_page_in(f.folders, "landing/index.html", kBuiltin), "landing page");
  // An empty file is a page like any other: it is served empty and does not fall back.
  EXPECT_EQ(read_page_in(f.folders, "empty.html", kBuiltin), "");
  EXPECT_EQ(read_page_in(f.folders, "latin1.html", kBuiltin), kBuiltin);
  EXPECT_EQ(read_page_in(f.folders, "big.html", kBuiltin), kBuiltin);
  EXPECT_EQ(read_page_in(f.folders, "limit.html", kBuiltin).size(), zapi::pages::kMaxPageFileBytes);
  EXPECT_EQ(read_page_in(f.folders, "folder.html", kBuiltin), kBuiltin);
  if (::geteuid() != 0) {  // root reads files whatever their mode
    f.write(dir / "locked.html", "secret");
    fs::permissions(dir / "locked.html", fs::perms::none);
    EXPECT_EQ(read_page_in(f.folders, "locked.html", kBuiltin), kBuiltin);
  }
}

TEST(ReadPage, EditsShowAtTheNextRead) {
  Folders f;
  const fs::path page = f.root / "env" / "index.html";
  f.write(page, "first");
  EXPECT_EQ(read_page_in(f.folders, "index.html", kBuiltin), "first");
  // Opening the file for writing truncates it, so this replaces the first text. A copy remembered
  // from the earlier read would show up in the next comparison.
  f.write(page, "second, longer");
  EXPECT_EQ(read_page_in(f.folders, "index.html", kBuiltin), "second, longer");
  fs::remove(page);
  EXPECT_EQ(read_page_in(f.folders, "index.html", kBuiltin), kBuiltin);
}

TEST(ReadPage, PublicDirNamingAFileStillCountsAsTheFolder) {
  Folders f;
  // "env" is now a regular file. The path exists, so the search stops there, no page can be opened
  // beneath it, and the working folder is not asked.
  f.write(f.root / "env", "not a folder");
  f.write(f.folders.working_public / "index.html", "cwd index");
  EXPECT_EQ(read_page_in(f.folders, "index.html", kBuiltin), kBuiltin);
}

// Links may point anywhere; only files whose real path is inside the real
// folder are served, anything else counts as missing.
TEST(ReadPage, LinksLeavingTheFolderAreNotFollowed) {
  Folders f;
  const fs::path outside = f.root / "outside";
  f.write(outside / "secret.txt", "system file");
  f.write(f.root / "real" / "index.html", "folder index");
  f.write(f.root / "real" / "pages" / "swap.html", "inside swap");
  // The folder's real path is "real" while its configured path is "env", so both sides have to be
  // resolved before they are compared.
  fs::create_directory_symlink(f.root / "real", f.root / "env");  // the folder itself through a link
  const fs::path dir = f.root / "real";
  fs::create_symlink(outside / "secret.txt", dir / "swap.html");
  // A relative target is resolved from the folder holding the link, so this one climbs out of
  // "real" into "outside".
  fs::create_symlink("../outside/secret.txt", dir / "relative.html");
  fs::create_directory_symlink(outside, dir / "escape");
  fs::create_symlink(dir / "pages" / "swap.html", dir / "alias.html");
  fs::create_symlink("pages/swap.html", dir / "relative-alias.html");
  // This link passes through "env" and still ends at real/index.html, so it counts as inside;
  // comparing the written paths would refuse it.
  fs::create_symlink(f.root / "env" / "index.html", dir / "via-folder-link.html");
  // Names that leave the folder get the built-in copy whether they do so by a file link, a folder
  // link or a plain "..". Links that end inside it are followed.
  const struct {
    const char* name;
    std::string_view expected;
  } cases[] = {
      {"index.html", "folder index"},
      {"swap.html", kBuiltin},
      {"relative.html", kBuiltin},
      {"escape/secret.txt", kBuiltin},
      {"../outside/secret.txt", kBuiltin},
      {"alias.html", "inside swap"},
      {"relative-alias.html", "inside swap"},
      {"via-folder-link.html", "folder index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_page_in(f.folders, c.name, kBuiltin), c.expected);
  }
}

TEST(PageAnswer, HeadersInOrder) {
  const auto r = zapi::pages::page_response("x");
  // This has to stop the test on a mismatch, since the loop below indexes four headers.
  ASSERT_EQ(r.headers.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-cache, no-store, must-revalidate"},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.headers[i].name, expected[i].first);
    EXPECT_EQ(r.headers[i].value, expected[i].second);
  }
  EXPECT_EQ(r.status, 200);
}

}  // namespace
