#pragma once
// The operating system's random source, for the edge: the core takes random
// bytes as an input (key generation) and never reads the source itself.
#include <cstdint>
#include <span>

#include "ztypes/result.hpp"

namespace util {

/// Fills `out` from getrandom. Error: "random source failed: {system text}".
ztypes::Status fill_random(std::span<std::uint8_t> out);

}  // namespace util
