#pragma once
// HTTPS settings: certificate and key paths and the HTTPS port, and whether
// HTTPS can run.
#include <cstdint>
#include <functional>
#include <string>

#include "ztypes/log.hpp"
#include "ztypes/result.hpp"

namespace znode {

struct HttpsSettings {
  std::string cert_path;
  std::string key_path;
  std::uint16_t port = 443;
  /// The host this node is reached under over HTTPS from outside; empty when
  /// none is known (the hint's certificate then names localhost).
  std::string public_host;
};

/// TLS_CERT_PATH, TLS_KEY_PATH (used verbatim when set, the empty text too)
/// and HTTPS_PORT (port rule, else 443), with the build-time base folder and
/// public host name.
HttpsSettings https_settings_from_env();

struct HttpsOutcome {
  std::uint16_t port = 443;
  bool cert_flag = false;  // both files exist
  bool bound = false;      // the HTTPS listener runs
};

/// Starts TLS serving on the port with the two files; an error with the code
/// HttpsBindFailed only turns HTTPS off (its text is printed), any other ends
/// start-up (exit code 1).
using HttpsStarter = std::function<ztypes::Status(const HttpsSettings&)>;

/// The HTTPS step: without both files, the "info: HTTPS disabled" lines and
/// flag false; with them, `start` serves (or reports why not).
HttpsOutcome https_setup(const HttpsSettings& settings, const HttpsStarter& start, ztypes::LogSink& log);

}  // namespace znode
