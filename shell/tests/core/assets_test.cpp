// The embedded front-end: build-time preparation, lookup and the policy sent
// with each page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "core/assets.hpp"
#include "core/navbar.hpp"
#include "core/embedded.hpp"
#include "core/settings.hpp"
#include "support/node_process.hpp"

using namespace zshell;

namespace {

// The hash as openssl computes it, independently of our code.
std::string openssl_hash(const std::string& text) {
  ztest::TempDir dir;
  auto path = dir.path() / "script.js";
  // Binary mode keeps the bytes exact; one changed line end would give a different digest.
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  // The raw 32-byte digest becomes 44 base64 characters, which fit the buffer on a single line.
  // The quoted form returned at the end is how a content security policy writes a hash.
  std::string command = "openssl dgst -sha256 -binary '" + path.string() + "' | base64";
  std::FILE* pipe = popen(command.c_str(), "r");
  char buffer[128] = {0};
  std::string digest = std::fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  pclose(pipe);
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  return "'sha256-" + digest + "'";
}

// Throws the preparation's own error text, so a test fails with the reason instead of reading a
// result that has no value.
PreparedAsset prepared(const std::string& key, const std::string& bytes) {
  auto asset = prepare_asset(key, bytes);
  if (!asset) throw std::runtime_error(asset.error());
  return *asset;
}

// Returns the directive with its name but without the semicolon: for "a x; b y;" and "b" it gives
// "b y". A directive that is absent gives an empty string, and one that ends the policy without a
// semicolon runs to the end of the text.
std::string directive(const std::string& policy, const std::string& name) {
  auto at = policy.find(name + " ");
  return at == std::string::npos ? "" : policy.substr(at, policy.find(';', at) - at);
}

}  // namespace

// One page covers the cases side by side. The remote script and the inline style get the nonce
// placeholder, the local script and the commented one stay as they are, and the upper-case inline
// script is the only one hashed.
TEST(Assets, HtmlIsPreparedAsServedAndItsInlineScriptsHashed) {
  const std::string page =
      "<html>\r\n<head><style>b{}</style>\r\n"
      "<script src=\"https://cdn.example/x.js\" integrity=\"sha384-abc\"></script>\r\n"
      "<script src=\"/app.js\"></script>\r\n"
      "<!-- <script>commented()</script> -->\r\n"
      "<SCRIPT>let a = 1;\r\nrun(a);</SCRIPT></head></html>\r\n";
  auto asset = prepared("/page.html", page);
  EXPECT_EQ(asset.bytes,
            "<html>\n<head><style nonce=\"__ZSHELL_NONCE__\">b{}</style>\n"
            "<script src=\"https://cdn.example/x.js\" integrity=\"sha384-abc\" nonce=\"__ZSHELL_NONCE__\"></script>\n"
            "<script src=\"/app.js\"></script>\n"
            "<!-- <script>commented()</script> -->\n"
            "<SCRIPT>let a = 1;\nrun(a);</SCRIPT></head></html>\n");
  // Hashed after the line ends became LF, as the engine sees the text.
  EXPECT_EQ(asset.script_hashes, std::vector<std::string>{openssl_hash("let a = 1;\nrun(a);")});
  // A script file is hashed as a whole, because pages load it by its address and the policy has to
  // list it too.
  EXPECT_EQ(prepared("/app.js", "go();").script_hashes, std::vector<std::string>{openssl_hash("go();")});

  // A remote script without an integrity value is refused during preparation, and the error has to
  // name what is lacking.
  auto unchecked = prepare_asset("/bad.html", "<script src=\"https://cdn.example/x.js\"></script>");
  ASSERT_FALSE(unchecked);
  EXPECT_NE(unchecked.error().find("integrity"), std::string::npos);
}

TEST(Assets, LookupFallsBackToTheStartPage) {
  AssetTable table({prepared("/index.html", "<p>start</p>"), prepared("/explorer.html", "<p>x</p>"),
                    prepared("/landing/index.html", "<p>l</p>"), prepared("/veltrum/index.html", "<p>v</p>"),
                    prepared("/é.html", "<p>e</p>"), prepared("/logo.png", "PNG")});
  // A path without an extension finds either the page of that name or the index of that folder,
  // with or without a final slash. "%C3%A9" is é in UTF-8, so keys are matched after decoding.
  // Whatever matches nothing gets the start page, even a missing image such as "/logo.svg".
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},          {"", "/index.html"},
      {"/landing", "/landing/index.html"}, {"/landing/", "/landing/index.html"},
      {"/explorer", "/explorer.html"}, {"/explorer.html", "/explorer.html"},
      {"/veltrum", "/veltrum/index.html"}, {"/logo.png", "/logo.png"},
      {"/%C3%A9", "/é.html"},        {"/%FF", "/index.html"},
      {"/menu", "/index.html"},      {"/logo.svg", "/index.html"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(table.resolve(path), key) << path;
}

TEST(Assets, EachPageGetsFreshNoncesAndAllHashesInItsPolicy) {
  AssetTable table({prepared("/index.html", "<style>a{}</style><script>one()</script>"),
                    prepared("/app.js", "two()"), prepared("/empty.js", ""), prepared("/logo.svg", "<svg/>")});
  // A predictable source in place of the random one: the first page must carry 42 and the second
  // 43, which also shows that one number is drawn for each of these pages.
  std::uint64_t counter = 41;
  auto next = [&] { return ++counter; };
  std::string base = content_security_policy();
  auto first = table.respond("/", base, next);
  auto second = table.respond("/index.html", base, next);
  EXPECT_EQ(first.content_type, "text/html");
  EXPECT_EQ(first.body, "<style nonce=\"42\">a{}</style><script>one()</script>");
  EXPECT_EQ(second.body, "<style nonce=\"43\">a{}</style><script>one()</script>");
  // The nonce goes to style-src alone here, as this page has no remote script. script-src instead
  // gets the page's own hash, followed by those of both script files, the empty one included.
  EXPECT_EQ(directive(first.csp, "style-src"), directive(base, "style-src") + " 'nonce-42'");
  EXPECT_EQ(directive(first.csp, "script-src"), directive(base, "script-src") + " " + openssl_hash("one()") + " " +
                                                    openssl_hash("two()") + " " + openssl_hash(""));
  EXPECT_EQ(directive(first.csp, "default-src"), directive(base, "default-src"));

  // An image gets its content type but no policy.
  auto svg = table.respond("/logo.svg", base, next);
  EXPECT_EQ(svg.content_type, "image/svg+xml");
  EXPECT_TRUE(svg.csp.empty());
  // The empty script is served as a single line end, while the hash expected above is that of
  // empty text.
  EXPECT_EQ(table.respond("/empty.js", base, next).body, "\n");
}

TEST(Assets, SelfIsAddedOnlyWhenADirectiveLacksIt) {
  // The first list goes to script-src and the second to style-src. 'self' comes before the nonce,
  // a style-src that is absent is created, and default-src is untouched.
  EXPECT_EQ(complete_policy("default-src 'none'; script-src https://a.b;", {"'nonce-1'"}, {"'nonce-2'"}),
            "default-src 'none'; script-src https://a.b 'self' 'nonce-1'; style-src 'self' 'nonce-2';");
  // With nothing to add and 'self' present the policy comes back unchanged, and no empty style-src
  // appears.
  EXPECT_EQ(complete_policy("script-src 'self';", {}, {}), "script-src 'self';");
}

TEST(Assets, TheProgramCarriesTheNodePagesWithItsPolicy) {
  AssetTable table(embedded_assets());
  for (const char* key : {"/index.html", "/explorer.html", "/swap.html", "/downloads.html", "/landing/index.html"})
    EXPECT_TRUE(table.contains(key)) << key;
  auto start = table.respond("/", content_security_policy(), os_random_u64);
  EXPECT_NE(start.body.find("<title>Zanvo Network Chain</title>"), std::string::npos);
  // A placeholder left in the page would mean that its tags do not match the nonce in the policy.
  EXPECT_EQ(start.body.find(kNoncePlaceholder), std::string::npos);
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // that the policy begins with this text.
  EXPECT_EQ(content_security_policy().rfind(
                "default-src 'self' http://localhost:* http://127.0.0.1:* https://" + std::string(public_node_host()), 0),
            0u);
}

// Every node the page API names to the pages (where the start page and the
// explorer turn when the local node is silent) is one the policy lets them reach.
TEST(Assets, ThePolicyAllowsEveryNodeThePagesAreGiven) {
  const std::string connect = directive(content_security_policy(), "connect-src");
  std::vector<std::string> sources;
  // Splits at the spaces. The directive's own name becomes the first entry, which does no harm
  // because no origin equals it.
  for (std::size_t at = 0, end; at < connect.size(); at = end + 1) {
    end = connect.find(' ', at);
    if (end == std::string::npos) end = connect.size();
    sources.push_back(connect.substr(at, end - at));
  }
  auto allowed = [&](const std::string& origin) {
    const auto colon = origin.find(':', origin.find("//") + 2);
    const std::string any_port = (colon == std::string::npos ? origin : origin.substr(0, colon)) + ":*";
    return std::find(sources.begin(), sources.end(), origin) != sources.end() ||
           std::find(sources.begin(), sources.end(), any_port) != sources.end();
  };
  const std::string api = page_api_script();
  const std::regex node(R"((local|publicNode|relayNode|lan): '(https?://[^'/]+)')");
  std::vector<std::string> named;
  for (std::sregex_iterator it(api.begin(), api.end(), node), end; it != end; ++it) named.push_back((*it)[1]);
  // Checks the names and their order first. If the script's format changed so that the pattern
  // found nothing, the loop below would pass without testing a single address.
  EXPECT_EQ(named, (std::vector<std::string>{"local", "publicNode", "relayNode", "lan"}));
  for (std::sregex_iterator it(api.begin(), api.end(), node), end; it != end; ++it)
    EXPECT_TRUE(allowed((*it)[2].str())) << (*it)[2].str() << " not in: " << connect;
}

namespace {

// A file that cannot be opened reads as empty text, so a wrong path shows up as a failed
// comparison with the embedded bytes.
std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(ZANVO_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Moves on by one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

TEST(Assets, TheProgramCarriesItsOwnPagesAndLogosUnderTheirKeys) {
  AssetTable table(embedded_assets());
  auto body = [&](const char* key) { return table.respond(key, content_security_policy(), os_random_u64).body; };
  const std::string large = body("/logo.png");
  // Stops the test here if the picture is too short, since the size check below reads up to byte
  // 23.
  ASSERT_GT(large.size(), 24u);
  // PNG stores numbers with the highest byte first, and its header holds the width at byte 16 and
  // the height at byte 20. 1024 is stored as 0, 0, 4, 0. The casts keep bytes above 127 from
  // turning negative.
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(large[at]) << 24) | (static_cast<unsigned char>(large[at + 1]) << 16) |
           (static_cast<unsigned char>(large[at + 2]) << 8) | static_cast<unsigned char>(large[at + 3]);
  };
  EXPECT_EQ(large.substr(1, 3), "PNG");
  EXPECT_EQ(be32(16), 1024u);
  EXPECT_EQ(be32(20), 1024u);
  for (const char* key : {"/assets/chains/1383295057/rsz_zanvo.PNG", "/veltrum/logo.png", "/veltrum/veltrum/logo.png"})
    EXPECT_EQ(body(key), large) << key;
  // The node's chain logos move under the chain's folder; the program has no "/logo.svg".
  EXPECT_EQ(body("/assets/chains/1383295057/logo.png"), source_file("node/public/logo.png"));
  EXPECT_EQ(body("/assets/chains/1383295057/logo.svg"), source_file("node/public/logo.svg"));
  // Shows that the two logos differ; otherwise the comparisons above could not tell a mix-up of
  // the keys.
  EXPECT_NE(large, source_file("node/public/logo.png"));
  EXPECT_EQ(table.resolve("/logo.svg"), "/index.html");
  EXPECT_EQ(table.resolve("/veltrum/veltrum"), "/veltrum/veltrum/index.html");
  EXPECT_NE(body("/explorer-old.html").find("<title>Zanvo Network Explorer</title>"), std::string::npos);

  // The rewrite table: every route also with its deeper paths, to the same page.
  auto rewrites = nlohmann::json::parse(body("/serve.json"))["rewrites"];
  ASSERT_EQ(rewrites.size(), 30u);
  std::map<std::string, std::string> to;
  for (const auto& r : rewrites) to[r["source"]] = r["destination"];
  // A source listed twice would overwrite its first entry, so 30 keys from 30 rules means that
  // there are no duplicates.
  EXPECT_EQ(to.size(), 30u);
  for (const auto& [source, destination] : to) {
    if (source.find("/**") == std::string::npos) {
      EXPECT_EQ(to[source + "/**"], destination) << source;
    }
  }
  EXPECT_EQ(to["/dex"], "/swap.html");
  EXPECT_EQ(to["/menu/**"], "/veltrum/index.html");
}

// What a page shows from its own origin is in the program: an image or
// script of the node's pages that is missing gets the start page instead.
TEST(Assets, EveryPagesOwnImagesAndScriptsAreEmbedded) {
  AssetTable table(embedded_assets());
  // The second group holds the address, and only addresses starting with a slash are taken.
  const std::regex local(R"(<(img|script)[^>]*\ssrc\s*=\s*["'](/[^"']*)["'])", std::regex::icase);
  for (const char* page : {"/index.html", "/explorer.html", "/swap.html", "/downloads.html", "/landing/index.html",
                           "/explorer-old.html", "/veltrum/index.html", "/veltrum/veltrum/index.html"}) {
    const std::string body = table.respond(page, content_security_policy(), os_random_u64).body;
    // An empty page would offer nothing to check and pass unnoticed.
    ASSERT_FALSE(body.empty()) << page;
    for (std::sregex_iterator it(body.begin(), body.end(), local), end; it != end; ++it) {
      const std::string path = (*it)[2];
      // Being in the table is not enough: a missing file resolves to the start page, which is
      // there. The second condition catches that case.
      EXPECT_TRUE(table.contains(table.resolve(path)) && table.resolve(path) != "/index.html")
          << page << " shows " << path << ", served as " << table.resolve(path);
    }
  }
}

TEST(Assets, TheProgramsOwnPagesRunUnderTheirPolicy) {
  AssetTable table(embedded_assets());
  // The hashes shared by the whole table appear in every page's policy, so they are added to the
  // number of inline scripts expected for each page.
  const int global = static_cast<int>(table.global_hashes().size());
  const std::pair<const char*, int> pages[] = {
      {"/explorer-old.html", 1}, {"/veltrum/index.html", 5}, {"/veltrum/veltrum/index.html", 3}};
  // "[\s\S]" also matches line ends, which a dot would not, and the lazy repeat stops at the first
  // closing tag instead of swallowing the markup between two scripts.
  const std::regex script(R"(<script[^>]*>[\s\S]*?</script>)", std::regex::icase);
  const std::regex handler(R"(<[^>]*\s(on[a-z]+|style)\s*=)", std::regex::icase);
  const std::regex remote(R"(<(script|link|img)[^>]*\s(src|href)\s*=\s*["']?(https?:)?//)", std::regex::icase);
  for (const auto& [key, inline_scripts] : pages) {
    auto page = table.respond(key, content_security_policy(), os_random_u64);
    std::string script_src = directive(page.csp, "script-src");
    EXPECT_EQ(count_of(script_src, "'sha256-"), inline_scripts + global) << key;
    // Handlers and style attributes would not run under the hashes; nothing is fetched from elsewhere.
    std::string markup = std::regex_replace(page.body, script, "");
    EXPECT_FALSE(std::regex_search(markup, handler)) << key;
    EXPECT_FALSE(std::regex_search(page.body, remote)) << key;
  }
}
