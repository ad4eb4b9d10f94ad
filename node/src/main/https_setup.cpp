/*
 * Decides at start-up whether HTTPS can run, and starts it through a callback. Settings are read
 * from the environment with defaults; the HTTPS step then looks for both files and either prints a
 * command that would create them or hands the settings to the starter. A failure to bind leaves
 * the node running without HTTPS, while another failure ends the process.
 */
#include "main/https_setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/env.hpp"
#include "main/panic.hpp"
#include "main/reach_out.hpp"

#ifndef ZNC_TLS_BASE_DIR
#define ZNC_TLS_BASE_DIR "."
#endif

namespace znode {

namespace {

// A path as one shell word, so the printed command can be pasted as it is.
std::string shell_word(const std::string& text) {
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-/+:@%=,";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string::npos) return text;
  std::string quoted = "'";
  // Single quotes keep everything literal but the quote itself, so each one closes the quoting,
  // adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text becomes '', which
  // still counts as a word.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The folders the files go in: openssl creates the files, not their folders.
std::string folders_of(const HttpsSettings& settings) {
  std::string words;
  std::vector<std::string> seen;
  for (const auto& path : {settings.key_path, settings.cert_path}) {
    auto folder = std::filesystem::path(path).parent_path().string();
    // A bare file name has no folder to create, and a shared folder is named once: /a/key.pem and
    // /a/cert.pem give " /a", whose leading blank separates it from "mkdir -p".
    if (folder.empty() || std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    words += " " + shell_word(folder);
  }
  return words;
}

}  // namespace

HttpsSettings https_settings_from_env() {
  HttpsSettings s;
  s.cert_path = config::env_text("TLS_CERT_PATH").value_or(std::string(ZNC_TLS_BASE_DIR) + "/ssl/cert.pem");
  s.key_path = config::env_text("TLS_KEY_PATH").value_or(std::string(ZNC_TLS_BASE_DIR) + "/ssl/key.pem");
  s.port = config::env_port("HTTPS_PORT").value_or(443);
  s.public_host = public_host_name();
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
    const std::string folders = folders_of(settings);
    log.out(fmt::format("   Generate: {}openssl req -x509 -newkey rsa:2048 -keyout {} -out {} "
                        "-days 3650 -nodes -subj \"/CN={}\"",
                        folders.empty() ? "" : "mkdir -p" + folders + " && ", shell_word(settings.key_path),
                        shell_word(settings.cert_path),
                        settings.public_host.empty() ? "localhost" : settings.public_host));
    return out;
  }
  // Stays true when the bind below fails, so the caller can tell missing files from a listener
  // that did not start.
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
  // Does not return, so no outcome is needed here.
  fatal_startup(log, started.error());
}

}  // namespace znode
