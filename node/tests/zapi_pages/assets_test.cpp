// Pages, logos and the viewer as the routes serve them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "route_client.hpp"
#include "zapi/pages/pages.hpp"
#include "zapi/pages/swagger.hpp"
#include "support/prerequisite.hpp"

namespace {

namespace fs = std::filesystem;
using pages_test::header;
using pages_test::Routes;

// Binary mode keeps every byte, so the result can be compared with served bytes. A file that
// cannot be opened gives an empty string rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Joins four bytes, most significant first, the order PNG uses: 00 00 02 00 gives 2 << 8 = 512.
// The uint8_t casts stop a byte of 0x80 or more from sign-extending where char is signed. Nothing
// checks the range here, so the caller must make sure at + 3 is inside the string.
std::uint32_t be32(const std::string& bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

// Owns a fresh directory for one test and deletes it with its contents on scope exit, including
// when an ASSERT returns early.
struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/zapi-assets-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path); }
  // Creates parent folders first so that nested names such as landing/index.html work. The
  // temporary stream closes at the end of its statement, so the text is on disk before a request
  // reads it.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((path / name).parent_path());
    std::ofstream(path / name, std::ios::binary) << text;
  }
};

// Compares byte for byte with node/public, so the source tree must be present when the test runs.
TEST(Pages, BuiltinCopiesAreTheRepositoryFiles) {
  const fs::path source = fs::path(ZANVO_SOURCE_DIR) / "node" / "public";
  for (const char* name : {"index.html", "explorer.html", "swap.html", "downloads.html", "landing/index.html",
                           "logo.png", "logo.svg"}) {
    EXPECT_EQ(zapi::pages::builtin_file(name), read_file(source / name)) << name;
  }
}

TEST(Pages, EveryPageRouteReadsItsFile) {
  TempFolder folder;
  // Each file is paired with the paths that must return it. /no/such/path is in the explorer row
  // because an unknown path is expected to give that page with status 200, not a 404.
  const std::pair<const char*, std::vector<const char*>> table[] = {
      {"index.html", {"/index.html"}},
      {"explorer.html", {"/explorer", "/explorer.html", "/block/42", "/tx/0xabc", "/no/such/path"}},
      {"swap.html", {"/swap", "/swap.html", "/dex"}},
      {"landing/index.html", {"/landing", "/landing/", "/landing/index.html"}},
      {"downloads.html", {"/downloads", "/downloads.html"}},
  };
  // The text names its own file, for example "page swap.html", so a wrong mapping or a built-in
  // copy shows up in the body comparison.
  for (const auto& [file, paths] : table) folder.write(file, std::string("page ") + file);
  Routes routes;
  routes.state->node.public_dir = folder.path.string();
  for (const auto& [file, paths] : table) {
    for (const char* path : paths) {
      const auto r = routes.get(path);
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.body, std::string("page ") + file) << path;
      EXPECT_EQ(header(r, "content-type"), "text/html; charset=utf-8") << path;
      EXPECT_EQ(header(r, "pragma"), "no-cache") << path;
    }
  }
  // HEAD is answered like GET; the transport drops the body.
  const auto head = routes.call("HEAD", "/downloads.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "cache-control"), "no-cache, no-store, must-revalidate");
}

// The folder holds decoy logos. Unlike the pages, logos must ignore public_dir, so the checks
// below would fail if a decoy were served.
TEST(Logos, ServedFromTheProgramOnBothPaths) {
  TempFolder folder;
  folder.write("logo.png", "not a png");
  folder.write("logo.svg", "<svg/>");
  Routes routes;
  routes.state->node.public_dir = folder.path.string();
  const auto png = routes.get("/logo.png");
  EXPECT_EQ(png.body, routes.get("/assets/chains/1383295057/logo.png").body);
  EXPECT_EQ(header(png, "content-type"), "image/png");
  EXPECT_EQ(header(png, "cache-control"), "public, max-age=31536000");
  EXPECT_EQ(header(png, "access-control-allow-origin"), "*");
  // 33 bytes are the 8-byte signature plus the 25-byte IHDR chunk. This is an ASSERT because the
  // fixed offsets below, up to 28, must exist.
  ASSERT_GT(png.body.size(), 33u);
  EXPECT_EQ(png.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.body.substr(12, 4), "IHDR");
  // IHDR data starts at 16: 8 signature bytes, 4 of length and 4 of type.
  EXPECT_EQ(be32(png.body, 16), 512u);  // width
  EXPECT_EQ(be32(png.body, 20), 512u);  // height
  EXPECT_EQ(png.body[24], 8);           // bit depth
  EXPECT_EQ(png.body[25], 6);           // RGBA
  EXPECT_EQ(png.body[28], 0);           // not interlaced
  const auto bkgd = png.body.find("bKGD");
  ASSERT_NE(bkgd, std::string::npos);
  // Three 16-bit samples, each 00 ff, which is 255 at 8-bit depth. The explicit length 6 is needed
  // because the literal starts with a zero byte and would otherwise become an empty string.
  EXPECT_EQ(png.body.substr(bkgd + 4, 6), std::string("\0\xff\0\xff\0\xff", 6));  // white
  // PNG requires the background chunk to come before the image data.
  EXPECT_LT(bkgd, png.body.find("IDAT"));

  const auto svg = routes.get("/assets/chains/1383295057/logo.svg");
  EXPECT_EQ(svg.body, routes.get("/logo.svg").body);
  EXPECT_EQ(header(svg, "content-type"), "image/svg+xml");
  EXPECT_TRUE(svg.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  // Well-formed XML, checked by libxml2's command.
  const bool have_xmllint = std::system("command -v xmllint >/dev/null 2>&1") == 0;
  if (have_xmllint) {
    TempFolder check;
    check.write("logo.svg", svg.body);
    // xmllint exits with a nonzero status when the file does not parse; --noout only stops it
    // printing the document.
    EXPECT_EQ(std::system(("xmllint --noout " + (check.path / "logo.svg").string()).c_str()), 0);
  }
  for (const char* part : {"viewBox=\"0 0 512 512\"", "bgGradient", "infGradient", "stdDeviation=\"8\"",
                           ">Zanvo</text>", ">Network Chain</text>", "#9aa4b2"}) {
    EXPECT_NE(svg.body.find(part), std::string::npos) << part;
  }
  // Placed last so that the checks above run whether or not the tool is installed.
  ZTEST_REQUIRE(have_xmllint, "xmllint (libxml2-utils) is not installed: the logo's XML was not checked");
}

TEST(Viewer, RoutesAndFiles) {
  Routes routes;
  const auto redirect = routes.get("/swagger-ui");
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(header(redirect, "location"), "/swagger-ui/");
  EXPECT_TRUE(redirect.body.empty());

  const auto start = routes.get("/swagger-ui/");
  EXPECT_EQ(start.status, 200);
  EXPECT_EQ(header(start, "content-type"), "text/html");
  EXPECT_NE(start.body.find("swagger-initializer.js"), std::string::npos);
  EXPECT_EQ(start.body, routes.get("/swagger-ui/index.html").body);

  const auto init = routes.get("/swagger-ui/swagger-initializer.js");
  EXPECT_EQ(init.status, 200);
  EXPECT_NE(init.body.find("url: \"/openapi.json\""), std::string::npos);
  EXPECT_NE(init.body.find("dom_id: '#swagger-ui'"), std::string::npos);
  EXPECT_NE(init.body.find("deepLinking: true"), std::string::npos);
  EXPECT_NE(init.body.find("layout: \"StandaloneLayout\""), std::string::npos);
  // The stock Swagger UI initializer points at the petstore demo, so its absence shows the address
  // was replaced.
  EXPECT_EQ(init.body.find("petstore"), std::string::npos);
  EXPECT_EQ(init.body.find("queryConfigEnabled"), std::string::npos);

  const struct {
    const char* path;
    int status;
    const char* type;
  } files[] = {
      {"/swagger-ui/swagger-ui.css", 200, "text/css"},
      {"/swagger-ui/swagger-ui-bundle.js", 200, "text/javascript"},
      {"/swagger-ui/favicon-32x32.png", 200, "image/png"},
      {"/swagger-ui/LICENSE", 200, "application/octet-stream"},
      {"/swagger-ui/nothing.js", 404, "<none>"},
      {"/swagger-ui/swagger-ui.js.map", 404, "<none>"},
      {"/swagger-ui/sub/index.html", 404, "<none>"},
  };
  for (const auto& f : files) {
    const auto r = routes.get(f.path);
    EXPECT_EQ(r.status, f.status) << f.path;
    EXPECT_EQ(header(r, "content-type"), f.type) << f.path;
    if (f.status == 404) {
      EXPECT_TRUE(r.body.empty()) << f.path;
    }
  }
}

// An empty template, or one without the expected settings, must give an error instead of a script
// that loads the wrong document.
TEST(Viewer, InitializerNeedsItsTemplate) {
  EXPECT_FALSE(zapi::pages::make_swagger_initializer("").ok());
  EXPECT_FALSE(zapi::pages::make_swagger_initializer("window.onload = function() {};").ok());
  const auto ok = zapi::pages::make_swagger_initializer(
      "SwaggerUIBundle({\n url: \"x\",\n dom_id: '#a',\n deepLinking: false,\n layout: \"Base\"\n});");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The whole text is compared, so only the four values may change, such as false to true for
  // deepLinking; spacing and line breaks must survive.
  EXPECT_EQ(*ok,
            "SwaggerUIBundle({\n url: \"/openapi.json\",\n dom_id: '#swagger-ui',\n deepLinking: true,\n layout: "
            "\"StandaloneLayout\"\n});");
}

}  // namespace
