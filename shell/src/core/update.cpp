/*
 * Finds a newer release in a JSON manifest and installs it once its signature holds. Both commands
 * read the key, then go through check_for_update, which fetches the manifest, compares versions
 * and picks the platform's package. check_update turns the outcome into a JSON reply;
 * install_update goes on to download, check size, signature and signed version, and only then
 * calls the installer. The atomic flag in the settings keeps two installs from overlapping.
 * Failures travel as texts in Result.
 */
#include "core/update.hpp"

#include <nlohmann/json.hpp>

#include <boost/beast/http/status.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/minisign.hpp"

namespace zshell {
namespace {

// An empty pre means a release; otherwise it holds the dot-separated pre-release identifiers in
// order.
struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// An empty text does not count as digits. The cast is needed because isdigit is undefined for
// negative char values.
bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Gives one part more than there are separators, empty ones included: "1..2" yields "1", "" and
// "2", which lets the caller refuse it.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto end = text.find(sep, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::optional<Version> parse_version(std::string text) {
  if (!text.empty() && text[0] == 'v') text.erase(0, 1);
  // Cut before the search for a dash, since build metadata may hold one: in "1.2.3+a-b" the dash
  // starts no pre-release.
  text = text.substr(0, text.find('+'));  // build metadata has no precedence
  Version v;
  auto dash = text.find('-');
  if (dash != std::string::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (const auto& id : v.pre)
      if (id.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  // At most 18 digits always fit an unsigned long long, so stoull below cannot throw. "0" passes,
  // "01" does not.
  for (const auto& n : core)
    if (!all_digits(n) || n.size() > 18 || (n.size() > 1 && n[0] == '0')) return std::nullopt;
  v.major = std::stoull(core[0]);
  v.minor = std::stoull(core[1]);
  v.patch = std::stoull(core[2]);
  return v;
}

// Redirects followed by hand (release hosts redirect their "latest" links).
Result<HttpAnswer> fetch(HttpClient& client, std::string url) {
  // Up to 10 redirects are followed; an eleventh is refused. A 3xx answer without a location is
  // returned as it is, and the callers reject it by its status.
  for (int hop = 0;; ++hop) {
    auto answer = client.send(HttpRequest{"GET", url, {}, {}});
    if (!answer) return answer;
    if (answer->status < 300 || answer->status >= 400 || answer->location.empty()) return answer;
    if (hop == 10) return fail("too many redirects");
    // A location may be relative, so it is resolved against the address that gave it, not the
    // first one.
    auto next = resolve_url(url, answer->location);
    if (!next) return fail(next.error());
    url = *next;
  }
}

}  // namespace

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](auto l, auto r) { return l < r ? -1 : (l > r ? 1 : 0); };
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // A release ranks above its own pre-releases: for "1.0.0" against "1.0.0-rc" this compares true
  // with false and gives 1. Two releases give 0.
  if (x->pre.empty() || y->pre.empty()) return cmp(x->pre.empty(), y->pre.empty());
  for (size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i) {
    const auto &l = x->pre[i], &r = y->pre[i];
    bool ln = all_digits(l), rn = all_digits(r);
    // Numbers are compared by length first, then as text, so no conversion can overflow: "9" is
    // below "10" because 1 < 2, though as text it would be above. A number ranks below a word.
    int c = ln && rn ? cmp(l.size(), r.size()) ? cmp(l.size(), r.size()) : cmp(l, r)
                     : (ln ? -1 : (rn ? 1 : cmp(l, r)));
    if (c) return c;
  }
  // With all shared identifiers equal, the longer list wins: "1.0.0-rc" is below "1.0.0-rc.1".
  return cmp(x->pre.size(), y->pre.size());
}

std::string reason_phrase(long status) {
  return std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
}

Result<std::optional<OfferedUpdate>> check_for_update(HttpClient& client, const UpdaterSettings& settings) {
  auto answer = fetch(client, settings.endpoint);
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status > 299)
    return fail("the update manifest request failed with status " + std::to_string(answer->status));
  // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
  auto manifest = nlohmann::json::parse(answer->body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("version") ||
      !manifest["version"].is_string())
    return fail("the update manifest is not valid");
  std::string version = manifest["version"];
  auto order = compare_versions(version, settings.current_version);
  if (!order) return fail("the update manifest names an invalid version: " + version);
  // An equal or older version is a success holding an empty optional, which callers must tell
  // apart from a failure.
  if (*order <= 0) return std::optional<OfferedUpdate>{};
  const auto& packages = manifest.value("packages", nlohmann::json::object());
  if (!packages.is_object() || !packages.contains(settings.platform) || !packages[settings.platform].is_object())
    return fail("the update manifest has no package for " + settings.platform);
  const auto& package = packages[settings.platform];
  if (!package.contains("url") || !package["url"].is_string() || !package.contains("minisig") ||
      !package["minisig"].is_string())
    return fail("the update manifest is not valid");
  // The manifest carries the whole signature file as Base64; verify_minisign expects its decoded
  // text.
  auto signature = base64_decode(package["minisig"].get<std::string>());
  if (!signature) return fail("the update manifest holds an invalid signature");
  OfferedUpdate update{version, package["url"], *signature, std::nullopt};
  // The size is optional: a missing, negative or non-integer one is ignored and leaves only the
  // general limit.
  if (package.contains("size") && package["size"].is_number_unsigned()) update.size = package["size"].get<std::size_t>();
  return std::optional<OfferedUpdate>{std::move(update)};
}

Result<std::string> check_update(HttpClient& client, const UpdaterSettings& settings,
                                 const std::function<void(const std::string&)>& err_line) {
  // The check itself verifies no signature, but an unreadable key fails the command here, before
  // any request.
  auto key = parse_minisign_key_setting(settings.pubkey);
  if (!key) return fail(key.error());
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["available"] = false;
  reply["current_version"] = settings.current_version;
  reply["version"] = nullptr;
  auto found = check_for_update(client, settings);
  if (!found) {
    err_line("update check failed: " + found.error());
  } else if (*found) {
    reply["available"] = true;
    reply["version"] = (*found)->version;
  }
  return reply.dump();
}

Result<std::string> install_update(HttpClient& client, const UpdaterSettings& settings, Installer& installer) {
  auto key = parse_minisign_key_setting(settings.pubkey);
  if (!key) return fail(key.error());
  auto found = check_for_update(client, settings);
  if (!found) return fail("update check failed: " + found.error());
  // The answer is JSON text, so the quotes are part of it.
  if (!*found) return std::string("\"no update available\"");
  const OfferedUpdate& update = **found;

  std::atomic<bool>& installing = *settings.installing;
  // The exchange sets the flag and reads its old value in one step, so only one of two
  // simultaneous calls sees false. The refused call returns before Release exists and so cannot
  // clear the other's flag.
  if (installing.exchange(true)) return fail("install failed: an update is already being installed");
  struct Release {
    std::atomic<bool>& installing;
    ~Release() { installing = false; }
  } release{installing};

  // An announced size over the limit is refused before the download; the received size is checked
  // again afterwards, since the announcement may be absent or untrue.
  if (update.size && *update.size > settings.max_download)
    return fail("install failed: the update package exceeds the size limit");
  auto answer = fetch(client, update.url);
  if (!answer) return fail("install failed: " + answer.error());
  if (answer->status < 200 || answer->status > 299)
    return fail("install failed: `Download request failed with status: " + std::to_string(answer->status) + " " +
                reason_phrase(answer->status) + "`");
  if (answer->body.size() > settings.max_download || (update.size && answer->body.size() != *update.size))
    return fail("install failed: the update package does not have the announced size");
  auto trusted = verify_minisign(*key, answer->body, update.signature);
  if (!trusted) return fail("install failed: " + trusted.error());
  // The manifest is not signed: the signed comment pins the version, so an
  // old package cannot be offered under a newer number.
  if (*trusted != "version:" + update.version)
    return fail("install failed: the signed version does not match the offered version");
  // The installer gets the same bytes that were verified, straight from memory.
  auto installed = installer.install(update.version, answer->body);
  if (!installed) return fail("install failed: " + installed.error());
  return nlohmann::json("installed version " + update.version).dump();
}

// Even a successful save ends in a failure, so install_update reports "install failed: " with the
// saved path and never "installed version".
Result<Unit> SavingInstaller::install(const std::string& version, const std::string& package) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(folder_) / version;
  // A folder left by an earlier attempt is no error, and its package is overwritten below.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  auto path = folder / "package";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(package.data(), static_cast<std::streamsize>(package.size()));
  if (!out) return fail("the update package could not be saved at " + path.string());
  return fail("automatic installation is not supported on this platform (package saved at " + path.string() + ")");
}

}  // namespace zshell
