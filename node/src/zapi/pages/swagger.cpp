/*
 * Looks up the embedded viewer files and makes the one script that is not served as stored.
 * swagger_initializer fetches the template and make_swagger_initializer rewrites four settings in
 * a copy of it, stopping with an error at the first one it cannot find. viewer_file withholds that
 * script's name, so the raw template cannot be served through it by mistake.
 */
#include "zapi/pages/swagger.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "zapi/pages/embedded.hpp"

namespace zapi::pages {

namespace {

constexpr std::string_view kInitializerName = "swagger-initializer.js";

// The size test comes first because the subtraction would wrap round for a text shorter than the
// suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Replaces the value of `key: <literal>,` in the template's configuration
// object; false when the key is not there.
bool set_setting(std::string& script, std::string_view key, std::string_view literal) {
  const std::string needle = std::string(key) + ":";
  // Takes the first place where the key and colon occur, wherever that is in the script.
  const auto at = script.find(needle);
  if (at == std::string::npos) return false;
  const auto value_start = at + needle.size();
  // The old value ends at the first comma, newline or closing brace, so it must contain none of
  // these itself. For url: "a", the value runs from offset 4 to the comma at 8 and the result is
  // url: "/openapi.json", with the comma kept.
  const auto value_end = script.find_first_of(",\n}", value_start);
  if (value_end == std::string::npos) return false;
  std::string updated = script.substr(0, value_start);
  updated += ' ';
  updated += literal;
  updated += std::string_view(script).substr(value_end);
  script = std::move(updated);
  return true;
}

}  // namespace

std::string_view viewer_content_type(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".txt", "text/plain"},
  }};
  for (const auto& [extension, type] : kTypes) {
    if (ends_with(file_name, extension)) return type;
  }
  return "application/octet-stream";
}

ztypes::Result<std::string> make_swagger_initializer(std::string_view tmpl) {
  if (tmpl.empty()) return ztypes::err("the viewer has no initializer template");
  std::string script(tmpl);
  // Literals go in as script source, so strings need their own quotes; dump adds them here.
  const std::string url = nlohmann::json(std::string(kViewerDocumentUrl)).dump();
  if (!set_setting(script, "url", url)) return ztypes::err("the viewer's initializer template has no document URL");
  if (!set_setting(script, "dom_id", "'#swagger-ui'") || !set_setting(script, "deepLinking", "true") ||
      !set_setting(script, "layout", "\"StandaloneLayout\"")) {
    return ztypes::err("the viewer's initializer template lacks a setting it must carry");
  }
  return script;
}

ztypes::Result<std::string> swagger_initializer() {
  // A missing template becomes an empty one, which make_swagger_initializer reports as an error.
  auto tmpl = find_embedded(viewer_files(), kInitializerName);
  return make_swagger_initializer(tmpl.value_or(std::string_view{}));
}

std::optional<std::string_view> viewer_file(std::string_view name) {
  if (name == kInitializerName) return std::nullopt;
  return find_embedded(viewer_files(), name);
}

}  // namespace zapi::pages
