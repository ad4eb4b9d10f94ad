#pragma once
// The Swagger UI viewer, served from files held in the program.
#include <optional>
#include <string>
#include <string_view>

#include "ztypes/result.hpp"

namespace zapi::pages {

/// The document URL the viewer loads.
inline constexpr std::string_view kViewerDocumentUrl = "/openapi.json";

/// Media type of a viewer file by its extension; "application/octet-stream"
/// when the extension maps to none.
std::string_view viewer_content_type(std::string_view file_name);

/// The initializer script: the distribution's template with the viewer
/// configuration put in (element "#swagger-ui", the one document URL, deep
/// linking, the standalone layout). Fails when the template is missing or
/// has no place for the document URL.
ztypes::Result<std::string> make_swagger_initializer(std::string_view tmpl);

/// make_swagger_initializer over the embedded template.
ztypes::Result<std::string> swagger_initializer();

/// A stored viewer file ("index.html", "swagger-ui.css", ...); nothing for
/// unknown names. "swagger-initializer.js" is not among them: it is made by
/// swagger_initializer().
std::optional<std::string_view> viewer_file(std::string_view name);

}  // namespace zapi::pages
