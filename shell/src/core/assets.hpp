#pragma once
// The embedded front-end: files prepared when the program is built (HTML line
// ends, nonce placeholders, inline-script hashes), found by the lookup rules
// and answered with a policy completed by fresh nonces and the script hashes.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zshell {

inline constexpr std::string_view kNoncePlaceholder = "__ZSHELL_NONCE__";

struct PreparedAsset {
  std::string key;    // "/" + path under the front-end folder
  std::string bytes;  // as served, with nonce placeholders
  std::vector<std::string> script_hashes;  // "'sha256-…'" of inline scripts
};

/// Build step for one file. HTML: LF line ends, a nonce placeholder on <style>
/// and on remote scripts, a hash of each inline script as served. A remote
/// script without an integrity attribute fails the build.
Result<PreparedAsset> prepare_asset(const std::string& key, std::string bytes);

/// "'sha256-" + Base64(SHA-256(text)) + "'".
std::string script_hash(std::string_view text);

struct AssetResponse {
  int status = 200;
  std::string key;
  std::string content_type;
  std::string body;
  std::string csp;  // empty for files other than HTML
};

class AssetTable {
 public:
  explicit AssetTable(std::vector<PreparedAsset> assets);
  /// The key a request path is served from: the path itself, with ".html",
  /// with "/index.html", else "/index.html".
  std::string resolve(std::string_view path) const;
  /// The answer to a path; random gives each nonce (OS randomness in the program).
  AssetResponse respond(std::string_view path, std::string_view base_policy,
                        const std::function<std::uint64_t()>& random) const;
  const std::vector<std::string>& global_hashes() const { return global_hashes_; }
  bool contains(std::string_view key) const;

 private:
  const PreparedAsset* find(std::string_view key) const;
  std::vector<PreparedAsset> assets_;
  std::vector<std::string> global_hashes_;
};

/// Adds the sources to one directive of a policy ("'self'" first when missing).
std::string complete_policy(std::string_view policy, const std::vector<std::string>& script_sources,
                            const std::vector<std::string>& style_sources);

std::string content_type_for(std::string_view key);
std::uint64_t os_random_u64();

}  // namespace zshell
