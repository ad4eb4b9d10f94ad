#pragma once
// Handlers of the "/api" promotion routes: the registration link as a QR
// image and the bonus flow. The geo check is zapi::geo_check.
#include <optional>
#include <string>

#include "zapi/common/api_request.hpp"

namespace zapi::chain_api {

zapi::http::Response promo_qr_image(const ApiRequest& request);          // GET /promo/qr
zapi::http::Response promo_register(const ApiRequest& request);          // POST /promo/register
zapi::http::Response promo_identity(const ApiRequest& request);          // POST /promo/identity
zapi::http::Response promo_purchase(const ApiRequest& request);          // POST /promo/purchase
zapi::http::Response promo_status(const ApiRequest& request);            // GET /promo/status/:address

/// The registration link: PUBLIC_URL (else "http://localhost:" + PORT, else
/// 8080), as the node read them at start-up, + "/api/promo/register?source=qr".
std::string promo_link(const node::NodeSettings& node);
/// The link as a QR Code symbol drawn in SVG: 4-pixel modules, a 16-pixel
/// margin, the green "zVn" badge in the centre. None when it cannot be encoded.
std::optional<std::string> promo_qr_svg(const std::string& link);

}  // namespace zapi::chain_api
