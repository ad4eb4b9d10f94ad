#include "ztypes/hex.hpp"
