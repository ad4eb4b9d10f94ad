/*
 * Looks up a compiled-in file by exact name; the first match wins, uncopied.
 */
#include "zapi/pages/embedded.hpp"

namespace zapi::pages {

std::optional<std::string_view> find_embedded(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const auto& file : files) {
    if (file.name == name) return file.bytes;
  }
  return std::nullopt;
}

}  // namespace zapi::pages
