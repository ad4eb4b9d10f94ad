#pragma once
// Answers of the page, logo, API document and viewer routes. The handlers
// themselves are declared in zapi/pages/page_routes.hpp; these are the parts
// they are built from.
#include <string>
#include <string_view>

#include "zapi/common/api_request.hpp"
#include "zapi/http/message.hpp"

namespace zapi::pages {

/// 200 with the page headers (Content-Type, Cache-Control, Pragma, Expires,
/// in that order) and the page text.
zapi::http::Response page_response(std::string body);

/// The answer of a page: read_page_in the node's page folders of its file
/// name over its built-in copy (no node state: no PUBLIC_DIR).
zapi::http::Response serve_page(const ApiRequest& request, std::string_view file_name);

/// The built-in copy of a page or logo ("index.html", "landing/index.html",
/// "logo.png"); empty when there is none.
std::string_view builtin_file(std::string_view file_name);

/// The API document text, written once per process.
const std::string& api_document_text();

/// The answer under "/swagger-ui/" for a file name: the start file for
/// "" and "index.html", the initializer for "swagger-initializer.js", a
/// stored file, or 404 with an empty body.
zapi::http::Response viewer_response(std::string_view file_name);

}  // namespace zapi::pages
