#pragma once
// Variables that handlers read from the environment on every request (the
// QR link's base). Production reads the process
// environment; tests install their own reader instead of changing it while
// server threads run.
#include <functional>
#include <optional>
#include <string>

namespace zapi {

using EnvReader = std::function<std::optional<std::string>(const char* name)>;

/// The variable as valid UTF-8 text, or nothing when unset or not text.
std::optional<std::string> request_env(const char* name);

/// Replaces the reader; an empty one restores the process environment.
void set_request_env_reader(EnvReader reader);

}  // namespace zapi
