#pragma once
// Files compiled into the program: the pages and logos of node/public and the
// Swagger UI viewer's published files.
#include <optional>
#include <span>
#include <string_view>

namespace zapi::pages {

struct EmbeddedFile {
  std::string_view name;   // path relative to its folder, "/" as separator
  std::string_view bytes;  // lives as long as the program
};

/// The built-in pages and logos (index.html, landing/index.html, logo.png, ...).
std::span<const EmbeddedFile> public_files();
/// The Swagger UI viewer's files (index.html, swagger-ui-bundle.js, ...).
std::span<const EmbeddedFile> viewer_files();

/// The file of that name in a group, or nothing.
std::optional<std::string_view> find_embedded(std::span<const EmbeddedFile> files, std::string_view name);

}  // namespace zapi::pages
