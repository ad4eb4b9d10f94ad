/*
 * Builds the answers behind the page, logo, API document and viewer routes. A page request goes
 * through serve_page, which sets the node's page folders against the built-in copy and wraps the
 * text in headers that forbid caching. Logos skip the folders and come from the built-in files
 * alone, with a long cache life. The viewer routes meet in viewer_response, which picks between
 * the generated initializer script, a stored file and a 404. Values made once per process sit in
 * function-level statics, which C++ initialises on first use even when several requests arrive
 * together.
 */
#include "zapi/pages/pages.hpp"

#include "zapi/pages/embedded.hpp"
#include "zapi/pages/openapi.hpp"
#include "zapi/pages/page_folder.hpp"
#include "zapi/pages/swagger.hpp"
#include "zapi/pages/page_routes.hpp"

namespace zapi::pages {

zapi::http::Response page_response(std::string body) {
  zapi::http::Response response;
  response.add_header("Content-Type", "text/html; charset=utf-8");
  response.add_header("Cache-Control", "no-cache, no-store, must-revalidate");
  response.add_header("Pragma", "no-cache");
  response.add_header("Expires", "0");
  response.body = std::move(body);
  return response;
}

// An unknown name gives an empty view, not an error, so callers that need to tell the two apart
// must test for empty.
std::string_view builtin_file(std::string_view file_name) {
  return find_embedded(public_files(), file_name).value_or(std::string_view{});
}

zapi::http::Response serve_page(const ApiRequest& request, std::string_view file_name) {
  auto folders = page_folders(request.state ? request.state->node.public_dir : std::nullopt);
  return page_response(read_page_in(folders, file_name, builtin_file(file_name)));
}

// The reference stays valid until the program ends; api_document_json copies the text into each
// response body.
const std::string& api_document_text() {
  static const std::string text = write_api_document(build_api_document());
  return text;
}

namespace {

// The max-age of 31536000 seconds is 365 days, so a browser may go on showing an old logo for a
// year after it changes.
zapi::http::Response logo_response(std::string_view file_name, std::string_view content_type) {
  zapi::http::Response response;
  response.add_header("Content-Type", content_type);
  response.add_header("Cache-Control", "public, max-age=31536000");
  response.add_header("Access-Control-Allow-Origin", "*");
  response.body = std::string(builtin_file(file_name));
  return response;
}

zapi::http::Response document_response(std::string text) {
  zapi::http::Response response;
  response.add_header("Content-Type", "application/json");
  response.body = std::move(text);
  return response;
}

zapi::http::Response file_response(std::string_view content_type, std::string body) {
  zapi::http::Response response;
  response.add_header("Content-Type", content_type);
  response.body = std::move(body);
  return response;
}

}  // namespace

zapi::http::Response viewer_response(std::string_view file_name) {
  if (file_name.empty()) file_name = "index.html";
  if (file_name == "swagger-initializer.js") {
    // The script never changes while the program runs: make it once.
    static const ztypes::Result<std::string> script = swagger_initializer();
    // The static keeps a failure as well as a success: if the first call cannot make the script,
    // each later request gets the same 500 until restart.
    if (!script.ok()) {
      zapi::http::Response failure;
      failure.status = 500;
      failure.add_header("Content-Type", "text/plain; charset=utf-8");
      failure.body = script.error();
      return failure;
    }
    return file_response(viewer_content_type(file_name), *script);
  }
  // The stored bytes are only viewed, so the body takes its own copy.
  if (auto bytes = viewer_file(file_name)) return file_response(viewer_content_type(file_name), std::string(*bytes));
  zapi::http::Response missing;
  missing.status = 404;
  return missing;
}

}  // namespace zapi::pages

namespace zapi {

using pages::serve_page;

zapi::http::Response index_page(const ApiRequest& request) { return serve_page(request, "index.html"); }
zapi::http::Response explorer_page(const ApiRequest& request) { return serve_page(request, "explorer.html"); }
// The id, hash or address in the path is not read here; the same explorer page answers them all.
zapi::http::Response explorer_deep_link(const ApiRequest& request) { return serve_page(request, "explorer.html"); }
zapi::http::Response swap_page(const ApiRequest& request) { return serve_page(request, "swap.html"); }
zapi::http::Response downloads_page(const ApiRequest& request) { return serve_page(request, "downloads.html"); }
zapi::http::Response landing_page(const ApiRequest& request) { return serve_page(request, "landing/index.html"); }

zapi::http::Response logo_png(const ApiRequest&) { return pages::logo_response("logo.png", "image/png"); }
zapi::http::Response logo_svg(const ApiRequest&) { return pages::logo_response("logo.svg", "image/svg+xml"); }

// Only the document value is kept between requests; its text is written for each one, unlike
// api_document_json, which reuses stored text.
zapi::http::Response openapi_json(const ApiRequest&) {
  // Written anew from the document value, by the same rules as the stored text.
  static const nlohmann::ordered_json document = pages::build_api_document();
  return pages::document_response(pages::write_api_document(document));
}

zapi::http::Response api_document_json(const ApiRequest&) {
  return pages::document_response(pages::api_document_text());
}

// The trailing slash matters: relative links in a page at /swagger-ui/ resolve below that path,
// while from /swagger-ui they would resolve against the root.
zapi::http::Response swagger_redirect(const ApiRequest&) {
  zapi::http::Response response;
  response.status = 303;
  response.add_header("Location", "/swagger-ui/");
  return response;
}

zapi::http::Response swagger_index(const ApiRequest&) { return pages::viewer_response("index.html"); }

zapi::http::Response swagger_file(const ApiRequest& request) { return pages::viewer_response(request.param("rest")); }

}  // namespace zapi
