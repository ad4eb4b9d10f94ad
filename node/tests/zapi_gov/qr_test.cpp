// The promotional QR image: link from the environment, SVG grammar, and a
// real QR symbol whose modules decode back to the link.
#include <gtest/gtest.h>

#include <qrencode.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gov_fixture.hpp"
#include "zapi/rest/governance_routes.hpp"

namespace zapi {
namespace {

using testing::GovNode;

TEST(PromoQr, LinkFollowsTheSettingsOfEachNode) {
  GovNode node;
  EXPECT_EQ(chain_api::promo_link(node.settings()), "http://localhost:8080/api/promo/register?source=qr");
  node.settings().port = "abc";
  EXPECT_EQ(chain_api::promo_link(node.settings()), "http://localhost:abc/api/promo/register?source=qr");
  node.settings().public_url = "https://zanvo.example/";
  EXPECT_EQ(chain_api::promo_link(node.settings()), "https://zanvo.example//api/promo/register?source=qr");
  node.settings().public_url = "";
  EXPECT_EQ(chain_api::promo_link(node.settings()), "/api/promo/register?source=qr");
}

TEST(PromoQr, AnswerHeadersAndGrammar) {
  GovNode node;
  const auto r = node.get("/api/promo/qr");
  EXPECT_EQ(r.status, 200);
  ASSERT_NE(r.header("Content-Type"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(*r.header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(r.body, node.get("/api/promo/qr").body);  // same settings, same bytes
  // 50-byte link at level H: version 6, 41 modules a side; 4 × 41 + 32 = 196.
  EXPECT_EQ(r.body.rfind(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 196 196" width="196" height="196"><rect width="196" height="196" fill="white"/><rect x="16" y="16" width="4" height="4" fill="black"/>)", 0), 0u)
      << r.body.substr(0, 200);
  EXPECT_NE(r.body.find(R"(<circle cx="98" cy="98" r="12" fill="#00C853"/><text x="98" y="98" text-anchor="middle" dominant-baseline="central" font-size="12" font-weight="bold" fill="white">zVn</text></svg>)"),
            std::string::npos);
  node.settings().public_url = "https://a.example";
  EXPECT_NE(node.get("/api/promo/qr").body, r.body);
}

// The body with every module rect taken out: what is left is the frame.
struct SplitBody {
  std::string frame;
  std::vector<std::pair<int, int>> modules;  // (x, y) in pixels
};

SplitBody split_modules(std::string_view body) {
  constexpr std::string_view open = "<rect x=\"";
  SplitBody out;
  auto take = [](std::string_view& s, std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  };
  auto take_int = [](std::string_view& s, int& v) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    return true;
  };
  for (;;) {
    const std::size_t at = body.find(open);
    out.frame += body.substr(0, at);
    if (at == std::string_view::npos) return out;
    body.remove_prefix(at);
    std::string_view rest = body;
    int x = 0, y = 0;
    if (!take(rest, open) || !take_int(rest, x) || !take(rest, "\" y=\"") || !take_int(rest, y) ||
        !take(rest, R"(" width="4" height="4" fill="black"/>)")) {
      ADD_FAILURE() << "malformed module at: " << body.substr(0, 80);
      out.frame += body;
      return out;
    }
    out.modules.emplace_back(x, y);
    body = rest;
  }
}

std::string expected_frame(int size) {
  const int centre = size / 2;
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {0}" width="{0}" height="{0}">)"
      R"(<rect width="{0}" height="{0}" fill="white"/>)"
      R"(<circle cx="{1}" cy="{1}" r="12" fill="#00C853"/>)"
      R"(<text x="{1}" y="{1}" text-anchor="middle" dominant-baseline="central" font-size="12" font-weight="bold" fill="white">zVn</text>)"
      "</svg>",
      size, centre);
}

// The frame around the grid, byte for byte, for links of several lengths: the
// grid is the symbol's width at the highest error correction level (the badge
// hides part of the centre), four pixels a module and a 16-pixel quiet zone.
TEST(PromoQr, FrameAroundTheGridIsExact) {
  struct Case {
    std::optional<std::size_t> link_length;  // absent: PUBLIC_URL unset
    int modules;                              // symbol width
  };
  const Case cases[] = {
      {std::nullopt, 41},  // the default 50-byte link: version 6
      {29, 33},            // PUBLIC_URL empty: the path alone, version 4
      {58, 41},            // the most version 6 holds
      {59, 45},            // one byte more: version 7
      {100, 57},           // version 10
      {1273, 177},         // the most any symbol holds: version 40
  };
  for (const auto& c : cases) {
    GovNode node;
    if (c.link_length) node.settings().public_url = *c.link_length == 29 ? "" : "https://" + std::string(*c.link_length - 37, 'z');
    SCOPED_TRACE(chain_api::promo_link(node.settings()).size());
    const auto r = node.get("/api/promo/qr");
    ASSERT_EQ(r.status, 200);
    const int size = 4 * c.modules + 32;
    const SplitBody split = split_modules(r.body);
    EXPECT_EQ(split.frame, expected_frame(size));
    ASSERT_FALSE(split.modules.empty());
    for (const auto& [x, y] : split.modules) {
      EXPECT_TRUE(x >= 16 && y >= 16 && x < size - 16 && y < size - 16 && x % 4 == 0 && y % 4 == 0) << x << "," << y;
    }
    // The three finder corners are dark at the grid's extremes.
    const std::pair<int, int> corners[] = {{16, 16}, {size - 20, 16}, {16, size - 20}};
    for (const auto& corner : corners)
      EXPECT_NE(std::find(split.modules.begin(), split.modules.end(), corner), split.modules.end())
          << corner.first << "," << corner.second;
  }
}

// A link longer than any symbol holds cannot be drawn.
TEST(PromoQr, LinkBeyondTheLargestSymbolIsRefused) {
  GovNode node;
  node.settings().public_url = "https://" + std::string(1274 - 37, 'z');
  ASSERT_EQ(chain_api::promo_link(node.settings()).size(), 1274u);
  const auto r = node.get("/api/promo/qr");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "QR generation failed");
}

// The drawn modules are exactly the symbol libqrencode makes for the link.
TEST(PromoQr, ModulesAreTheEncodedSymbol) {
  const std::string link = "http://localhost:8080/api/promo/register?source=qr";
  auto svg = chain_api::promo_qr_svg(link);
  ASSERT_TRUE(svg);
  QRcode* code = QRcode_encodeData(static_cast<int>(link.size()), reinterpret_cast<const unsigned char*>(link.data()), 0,
                                   QR_ECLEVEL_H);
  ASSERT_NE(code, nullptr);
  std::size_t dark = 0;
  for (int row = 0; row < code->width; ++row)
    for (int column = 0; column < code->width; ++column) {
      const std::string rect = "<rect x=\"" + std::to_string(16 + 4 * column) + "\" y=\"" + std::to_string(16 + 4 * row) +
                               "\" width=\"4\" height=\"4\" fill=\"black\"/>";
      const bool drawn = svg->find(rect) != std::string::npos;
      EXPECT_EQ(drawn, (code->data[row * code->width + column] & 1) != 0) << column << "," << row;
      dark += drawn;
    }
  QRcode_free(code);
  std::size_t rects = 0;
  for (std::size_t at = svg->find("fill=\"black\""); at != std::string::npos; at = svg->find("fill=\"black\"", at + 1)) ++rects;
  EXPECT_EQ(rects, dark);
}

}  // namespace
}  // namespace zapi
