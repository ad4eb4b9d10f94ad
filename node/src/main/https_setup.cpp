#include "main/https_setup.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "config/env.hpp"
#include "main/panic.hpp"
#include "main/reach_out.hpp"

#ifndef ZNC_TLS_BASE_DIR
#define ZNC_TLS_BASE_DIR "."
#endif

namespace znode {

HttpsSettings https_settings_from_env() {
  HttpsSettings s;
  s.cert_path = config::env_text("TLS_CERT_PATH").value_or(std::string(ZNC_TLS_BASE_DIR) + "/ssl/cert.pem");
  s.key_path = config::env_text("TLS_KEY_PATH").value_or(std::string(ZNC_TLS_BASE_DIR) + "/ssl/key.pem");
  s.port = config::env_port("HTTPS_PORT").value_or(443);
  return s;
}

HttpsOutcome https_setup(const HttpsSettings& settings, const HttpsStarter& start, ztypes::LogSink& log) {
  HttpsOutcome out;
  out.port = settings.port;
  std::error_code ec;
  // An error while testing counts as missing.
  bool cert = std::filesystem::exists(settings.cert_path, ec) && !ec;
  bool key = cert && std::filesystem::exists(settings.key_path, ec) && !ec;
  if (!cert || !key) {
    log.out(fmt::format("info: HTTPS disabled — no cert files at {} / {}", settings.cert_path, settings.key_path));
    log.out(fmt::format("   Generate: openssl req -x509 -newkey rsa:2048 -keyout ssl/key.pem -out ssl/cert.pem "
                        "-days 3650 -nodes -subj \"/CN={}\"",
                        public_host_name()));
    return out;
  }
  out.cert_flag = true;
  auto started = start(settings);
  if (started) {
    out.bound = true;
    return out;
  }
  if (started.code() == ztypes::ErrorCode::HttpsBindFailed) {
    log.err(started.error());
    return out;
  }
  fatal_startup(log, started.error());
}

}  // namespace znode
