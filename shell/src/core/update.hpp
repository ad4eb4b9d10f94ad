#pragma once
// The update check and installation behind check_update and install_update:
// a JSON manifest names the newest version and, per platform, the package
// and its minisign signature; nothing downloaded is used before the signature
// (and the version in its trusted comment) is verified.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http_client.hpp"
#include "core/result.hpp"

namespace zshell {

struct UpdaterSettings {
  std::string endpoint;          // the manifest's address
  std::string pubkey;            // Base64 of the minisign public-key file
  std::string current_version;   // "3.2.1"
  std::string platform = "linux-x86_64";
  std::size_t max_download = std::size_t{512} << 20;
  /// Set while an install runs: copies of these settings share it, so the
  /// program's one updater installs one package at a time.
  std::shared_ptr<std::atomic<bool>> installing = std::make_shared<std::atomic<bool>>(false);
};

struct OfferedUpdate {
  std::string version;
  std::string url;
  std::string signature;  // the minisign signature file's text
  std::optional<std::size_t> size;
};

/// Receives a verified package; "install" means whatever the platform can do.
class Installer {
 public:
  virtual ~Installer() = default;
  /// Success text is unused; a failure becomes "install failed: " + text.
  virtual Result<Unit> install(const std::string& version, const std::string& package) = 0;
};

/// Where this platform cannot install by itself: keeps the verified package in
/// the folder and says so, never claiming an installation.
class SavingInstaller final : public Installer {
 public:
  explicit SavingInstaller(std::string folder) : folder_(std::move(folder)) {}
  Result<Unit> install(const std::string& version, const std::string& package) override;

 private:
  std::string folder_;
};

/// -1, 0 or 1 under semantic-version precedence; nothing when either is not a version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

/// Fetches and reads the manifest: nothing when no newer version is offered.
Result<std::optional<OfferedUpdate>> check_for_update(HttpClient& client, const UpdaterSettings& settings);

/// check_update: {"available","current_version","version"}; a failed check is
/// printed through err_line and answered as "not available".
Result<std::string> check_update(HttpClient& client, const UpdaterSettings& settings,
                                 const std::function<void(const std::string&)>& err_line);

/// install_update: "no update available", "installed version V", or a failure text.
Result<std::string> install_update(HttpClient& client, const UpdaterSettings& settings, Installer& installer);

/// The canonical reason phrase of an HTTP status ("Not Found" for 404).
std::string reason_phrase(long status);

}  // namespace zshell
