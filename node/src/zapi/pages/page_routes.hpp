#pragma once
// Pages, logos, the API document and the Swagger UI viewer (no state).
// Declared beside their definitions so the route table depends on this
// module, not the other way round.
#include "zapi/common/api_request.hpp"

namespace zapi {

zapi::http::Response index_page(const ApiRequest& request);          // GET /index.html
zapi::http::Response explorer_page(const ApiRequest& request);       // GET /explorer, /explorer.html, fallback
zapi::http::Response explorer_deep_link(const ApiRequest& request);  // GET /block/:id, /tx/:hash, /address/:addr, /token/:addr
zapi::http::Response swap_page(const ApiRequest& request);           // GET /swap, /swap.html, /dex
zapi::http::Response downloads_page(const ApiRequest& request);      // GET /downloads, /downloads.html
zapi::http::Response landing_page(const ApiRequest& request);        // GET /landing, /landing/, /landing/index.html
zapi::http::Response logo_png(const ApiRequest& request);            // GET /logo.png and its asset path
zapi::http::Response logo_svg(const ApiRequest& request);            // GET /logo.svg and its asset path
zapi::http::Response openapi_json(const ApiRequest& request);        // GET /openapi.json
zapi::http::Response api_document_json(const ApiRequest& request);   // GET /api-docs/openapi.json
zapi::http::Response swagger_redirect(const ApiRequest& request);    // GET /swagger-ui
zapi::http::Response swagger_index(const ApiRequest& request);       // GET /swagger-ui/
zapi::http::Response swagger_file(const ApiRequest& request);        // GET /swagger-ui/*rest (param "rest")

}  // namespace zapi
