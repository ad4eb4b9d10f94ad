/*
 * Prepares front-end files for embedding and later answers page requests from them. Preparation
 * rewrites HTML so that style tags and remote scripts carry a nonce placeholder, and records
 * hashes of inline scripts and of whole .js files. The table sorts the prepared files by key and
 * gathers the .js hashes. A request path is then resolved to a key, and for HTML the placeholders
 * are replaced by fresh nonces, which go into the policy together with the hashes. Bytes must not
 * change after hashing, or the browser would refuse the scripts.
 */
#include "core/assets.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "core/minisign.hpp"

namespace zshell {
namespace {

// Changes bytes one for one and keeps the length, so an offset found in the lowered copy is also
// valid in the original text. The tag scans below depend on this.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The value of an attribute in an opening tag's text, or nothing.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  std::string lowered = lower(tag);
  size_t at = 0;
  while ((at = lowered.find(name, at)) != std::string::npos) {
    // The name must follow white space, so the "src" inside "data-src" is not taken for the
    // attribute itself.
    bool starts = at > 0 && std::isspace(static_cast<unsigned char>(lowered[at - 1]));
    size_t after = at + name.size();
    while (after < lowered.size() && std::isspace(static_cast<unsigned char>(lowered[after]))) ++after;
    if (starts && after < lowered.size() && lowered[after] == '=') {
      ++after;
      while (after < lowered.size() && std::isspace(static_cast<unsigned char>(lowered[after]))) ++after;
      if (after >= tag.size()) return std::string();
      char quote = tag[after];
      if (quote == '"' || quote == '\'') {
        auto close = tag.find(quote, after + 1);
        // If the closing quote is missing, the count becomes larger than what remains and substr
        // stops at the end of the tag.
        return std::string(tag.substr(after + 1, close - after - 1));
      }
      auto end = tag.find_first_of(" \t\n>", after);
      return std::string(tag.substr(after, end - after));
    }
    // An attribute written without a value answers an empty string, which callers can tell from an
    // absent one (nullopt).
    if (starts && (after >= lowered.size() || lowered[after] != '=')) return std::string();
    at = after;
  }
  return std::nullopt;
}

std::string with_nonce(std::string_view open_tag) {
  // open_tag ends with '>'; the attribute goes just before it.
  std::string out(open_tag.substr(0, open_tag.size() - 1));
  // Drops the slash of a self-closing tag, so "<style/>" becomes "<style nonce=...>" and the
  // attribute does not land behind the slash.
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out + " nonce=\"" + std::string(kNoncePlaceholder) + "\">";
}

// Copies the text from one '<' to the next and changes only the opening tags that need a nonce.
// Matching is done on a lowered copy, while the output is taken from the text in its own case.
Result<PreparedAsset> prepare_html(const std::string& key, std::string text) {
  std::string unix_text;
  unix_text.reserve(text.size());
  // CRLF and a lone CR both become one LF: "a\r\nb\rc" turns into "a\nb\nc". HTML parsers
  // normalise line ends in the same way before a script is hashed, so this has to happen before
  // script_hash sees the body.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unix_text += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unix_text += text[i];
    }
  }
  PreparedAsset asset{key, {}, {}};
  std::string lowered = lower(unix_text);
  size_t at = 0;
  while (at < unix_text.size()) {
    size_t open = unix_text.find('<', at);
    if (open == std::string::npos) {
      asset.bytes.append(unix_text, at);
      break;
    }
    asset.bytes.append(unix_text, at, open - at);
    // Comments are copied whole, so a script tag inside one gets neither a hash nor a nonce. An
    // unclosed comment runs to the end of the text.
    if (lowered.compare(open, 4, "<!--") == 0) {
      size_t close = lowered.find("-->", open + 4);
      close = close == std::string::npos ? unix_text.size() : close + 3;
      asset.bytes.append(unix_text, open, close - open);
      at = close;
      continue;
    }
    // The character after the name must be white space or '>', which keeps a longer tag name such
    // as "<scripted>" from matching.
    bool script = lowered.compare(open, 7, "<script") == 0 &&
                  (open + 7 < lowered.size() && (std::isspace(static_cast<unsigned char>(lowered[open + 7])) || lowered[open + 7] == '>'));
    bool style = lowered.compare(open, 6, "<style") == 0 &&
                 (open + 6 < lowered.size() && (std::isspace(static_cast<unsigned char>(lowered[open + 6])) || lowered[open + 6] == '>'));
    size_t tag_end = unix_text.find('>', open);
    if ((!script && !style) || tag_end == std::string::npos) {
      // Emits just the '<' and steps past it, so the rest of this tag is copied as plain text in
      // the next round.
      asset.bytes += '<';
      at = open + 1;
      continue;
    }
    std::string_view tag(unix_text.data() + open, tag_end - open + 1);
    std::string end_marker = script ? "</script" : "</style";
    // The body ends where the closing tag begins. Tags written inside a script or style body are
    // therefore not scanned, and the closing tag is copied by the next round as ordinary text.
    size_t body_end = lowered.find(end_marker, tag_end + 1);
    if (body_end == std::string::npos) body_end = unix_text.size();
    std::string_view body(unix_text.data() + tag_end + 1, body_end - tag_end - 1);
    if (style) {
      asset.bytes += with_nonce(tag);
    } else if (auto src = attribute(tag, "src")) {
      // A source starting with "//" takes the scheme of the page and counts as remote; other
      // sources, such as "/app.js", are local.
      bool remote = lower(*src).rfind("http://", 0) == 0 || lower(*src).rfind("https://", 0) == 0 ||
                    src->rfind("//", 0) == 0;
      if (remote && !attribute(tag, "integrity"))
        return fail(key + ": the remote script " + *src + " has no integrity attribute");
      // Local script tags stay as they are, because the table adds the hashes of .js files to the
      // policy of each HTML page.
      asset.bytes += remote ? with_nonce(tag) : std::string(tag);
    } else {
      asset.bytes += tag;
      if (!body.empty()) asset.script_hashes.push_back(script_hash(body));
    }
    asset.bytes += body;
    at = body_end;
  }
  return asset;
}

}  // namespace

// The single quotes are part of the result, since a policy's source list expects them around a
// hash. The text is hashed byte for byte.
std::string script_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "'";
}

// The hash of a .js file is taken from asset.bytes because the parameter has been moved from by
// then. Files other than HTML and .js carry no hashes.
Result<PreparedAsset> prepare_asset(const std::string& key, std::string bytes) {
  if (ends_with(lower(key), ".html") || ends_with(lower(key), ".htm")) return prepare_html(key, std::move(bytes));
  PreparedAsset asset{key, std::move(bytes), {}};
  if (ends_with(lower(key), ".js")) asset.script_hashes.push_back(script_hash(asset.bytes));
  return asset;
}

// Compares the end of the key without regard to case; an unknown ending gives
// "application/octet-stream". The result "text/html" also decides whether respond() fills in
// nonces and a policy.
std::string content_type_for(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},       {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},           {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},          {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},      {".woff", "font/woff"},         {".woff2", "font/woff2"},
      {".txt", "text/plain"},       {".wasm", "application/wasm"},
  };
  std::string lowered = lower(key);
  for (const auto& [ext, type] : types)
    if (ends_with(lowered, ext)) return std::string(type);
  return "application/octet-stream";
}

std::uint64_t os_random_u64() {
  // The static makes sodium_init run once, before the first random bytes are drawn, even when
  // several threads arrive together.
  static const int ready = sodium_init();
  (void)ready;
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  return value;
}

AssetTable::AssetTable(std::vector<PreparedAsset> assets) : assets_(std::move(assets)) {
  // find() uses a binary search over this order, so assets_ must stay sorted by key.
  std::sort(assets_.begin(), assets_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  for (const auto& asset : assets_)
    if (ends_with(lower(asset.key), ".js"))
      global_hashes_.insert(global_hashes_.end(), asset.script_hashes.begin(), asset.script_hashes.end());
}

const PreparedAsset* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const PreparedAsset& a, std::string_view k) { return a.key < k; });
  // lower_bound gives the first key not less than the one sought, which may be a different key,
  // hence the comparison. The pointer refers into assets_ and is valid as long as the table is
  // unchanged.
  return it != assets_.end() && it->key == key ? &*it : nullptr;
}

bool AssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a result that is not UTF-8 has its bad bytes replaced by U+FFFD.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present and valid, otherwise the '%' is kept as written: "%41" becomes
    // "A", while "%4" and "%zz" stay.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 6, so two bytes. A
    // continuation byte in lead position gives 0 and counts as invalid.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 2;
    if (valid) {
      out.append(bytes, i, length);
      i += length;
    } else {
      // Skips a single byte and tries again at the next, so a cut-off sequence of two bytes yields
      // two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

// For "/docs/" the candidates are "/docs", "/docs.html" and "/docs/index.html", in that order. The
// trailing slash is removed before decoding, so an encoded one ("%2F") is kept. The fallback key
// is returned without a lookup, and the caller has to handle its absence.
std::string AssetTable::resolve(std::string_view path) const {
  std::string_view trimmed = path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string decoded = percent_decode(trimmed);
  if (!decoded.empty() && decoded[0] == '/') decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  for (const std::string& key : {"/" + decoded, "/" + decoded + ".html", "/" + decoded + "/index.html"})
    if (find(key)) return key;
  return "/index.html";
}

std::string complete_policy(std::string_view policy, const std::vector<std::string>& script_sources,
                            const std::vector<std::string>& style_sources) {
  std::string out;
  std::string_view rest = policy;
  bool script_seen = false, style_seen = false;
  auto extend = [](std::string directive, const std::vector<std::string>& sources) {
    if (sources.empty()) return directive;
    // The space added for the search lets 'self' be found when it is the last word of the
    // directive.
    if ((directive + " ").find(" 'self' ") == std::string::npos) directive += " 'self'";
    for (const auto& source : sources) directive += " " + source;
    return directive;
  };
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string directive(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!directive.empty() && directive[0] == ' ') directive.erase(0, 1);
    if (directive.empty()) continue;
    // Requires a space or the end after the name, so "script-src-elem" is left alone.
    if (directive.rfind("script-src ", 0) == 0 || directive == "script-src") {
      directive = extend(directive, script_sources);
      script_seen = true;
    } else if (directive.rfind("style-src ", 0) == 0 || directive == "style-src") {
      directive = extend(directive, style_sources);
      style_seen = true;
    }
    out += (out.empty() ? "" : " ") + directive + ";";
  }
  // A directive the policy lacks is created, since the browser would otherwise fall back to
  // default-src and ignore the nonces and hashes.
  if (!script_seen && !script_sources.empty()) out += (out.empty() ? "" : " ") + extend("script-src", script_sources) + ";";
  if (!style_seen && !style_sources.empty()) out += (out.empty() ? "" : " ") + extend("style-src", style_sources) + ";";
  return out;
}

AssetResponse AssetTable::respond(std::string_view path, std::string_view base_policy,
                                  const std::function<std::uint64_t()>& random) const {
  AssetResponse response;
  response.key = resolve(path);
  const PreparedAsset* asset = find(response.key);
  // Reached when the table does not even hold "/index.html", because resolve() falls back to that
  // key.
  if (!asset) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
    return response;
  }
  response.content_type = content_type_for(asset->key);
  if (response.content_type != "text/html") {
    // An empty file is answered with a single newline, so the body is not empty.
    response.body = asset->bytes.empty() ? "\n" : asset->bytes;
    return response;
  }
  // Each placeholder gets its own nonce; script and style nonces go to their directives.
  std::vector<std::string> script_sources, style_sources;
  const std::string& bytes = asset->bytes;
  size_t at = 0;
  std::string lowered = lower(bytes);
  while (true) {
    size_t mark = bytes.find(kNoncePlaceholder, at);
    if (mark == std::string::npos) {
      response.body.append(bytes, at);
      break;
    }
    response.body.append(bytes, at, mark - at);
    std::string nonce = std::to_string(random());
    response.body += nonce;
    // The nearest '<' before the placeholder opens the tag that carries it, and the tag's name
    // decides which directive receives the nonce.
    size_t tag_start = lowered.rfind('<', mark);
    bool is_style = lowered.compare(tag_start, 6, "<style") == 0;
    (is_style ? style_sources : script_sources).push_back("'nonce-" + nonce + "'");
    at = mark + kNoncePlaceholder.size();
  }
  script_sources.insert(script_sources.end(), asset->script_hashes.begin(), asset->script_hashes.end());
  // Hashes of all .js files in the table join each page's own inline hashes, whichever of those
  // files the page loads.
  script_sources.insert(script_sources.end(), global_hashes_.begin(), global_hashes_.end());
  response.csp = complete_policy(base_policy, script_sources, style_sources);
  return response;
}

}  // namespace zshell
