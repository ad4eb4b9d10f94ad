#pragma once
// Pages, logos, the API document and the Swagger UI viewer (no state).
// Declared beside their definitions so the route table depends on this
// module, not the other way round.
#include "zapi/api_request.hpp"

namespace zapi {

zhttp::Response index_page(const ApiRequest& request);          // GET /index.html
zhttp::Response explorer_page(const ApiRequest& request);       // GET /explorer, /explorer.html, fallback
zhttp::Response explorer_deep_link(const ApiRequest& request);  // GET /block/:id, /tx/:hash, /address/:addr, /token/:addr
zhttp::Response swap_page(const ApiRequest& request);           // GET /swap, /swap.html, /dex
zhttp::Response downloads_page(const ApiRequest& request);      // GET /downloads, /downloads.html
zhttp::Response landing_page(const ApiRequest& request);        // GET /landing, /landing/, /landing/index.html
zhttp::Response logo_png(const ApiRequest& request);            // GET /logo.png and its asset path
zhttp::Response logo_svg(const ApiRequest& request);            // GET /logo.svg and its asset path
zhttp::Response openapi_json(const ApiRequest& request);        // GET /openapi.json
zhttp::Response api_document_json(const ApiRequest& request);   // GET /api-docs/openapi.json
zhttp::Response swagger_redirect(const ApiRequest& request);    // GET /swagger-ui
zhttp::Response swagger_index(const ApiRequest& request);       // GET /swagger-ui/
zhttp::Response swagger_file(const ApiRequest& request);        // GET /swagger-ui/*rest (param "rest")

}  // namespace zapi
