// The promotional QR image: link from the environment, SVG grammar, and a
// real QR symbol whose modules decode back to the link.
#include <gtest/gtest.h>

#include <qrencode.h>

#include "gov_fixture.hpp"
#include "zapi/governance_routes.hpp"

namespace zapi {
namespace {

using testing::GovNode;

TEST(PromoQr, LinkFollowsTheEnvironmentOfEachRequest) {
  GovNode node;
  EXPECT_EQ(chain_api::promo_link(), "http://localhost:8080/api/promo/register?source=qr");
  node.env["PORT"] = "abc";
  EXPECT_EQ(chain_api::promo_link(), "http://localhost:abc/api/promo/register?source=qr");
  node.env["PUBLIC_URL"] = "https://zanvo.example/";
  EXPECT_EQ(chain_api::promo_link(), "https://zanvo.example//api/promo/register?source=qr");
  node.env["PUBLIC_URL"] = "";
  EXPECT_EQ(chain_api::promo_link(), "/api/promo/register?source=qr");
}

TEST(PromoQr, AnswerHeadersAndGrammar) {
  GovNode node;
  const auto r = node.get("/api/promo/qr");
  EXPECT_EQ(r.status, 200);
  ASSERT_NE(r.header("Content-Type"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(*r.header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(r.body, node.get("/api/promo/qr").body);  // same environment, same bytes
  // 50-byte link at level H: version 6, 41 modules a side; 4 × 41 + 32 = 196.
  EXPECT_EQ(r.body.rfind(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 196 196" width="196" height="196"><rect width="196" height="196" fill="white"/><rect x="16" y="16" width="4" height="4" fill="black"/>)", 0), 0u)
      << r.body.substr(0, 200);
  EXPECT_NE(r.body.find(R"(<circle cx="98" cy="98" r="12" fill="#00C853"/><text x="98" y="98" text-anchor="middle" dominant-baseline="central" font-size="12" font-weight="bold" fill="white">zVn</text></svg>)"),
            std::string::npos);
  node.env["PUBLIC_URL"] = "https://a.example";
  EXPECT_NE(node.get("/api/promo/qr").body, r.body);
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
