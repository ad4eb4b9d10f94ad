#pragma once
#include <vector>

#include "core/assets.hpp"

namespace zshell {

/// The front-end files packed into the program at build time.
std::vector<PreparedAsset> embedded_assets();

}  // namespace zshell
