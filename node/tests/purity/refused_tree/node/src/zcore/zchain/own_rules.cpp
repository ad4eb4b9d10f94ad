#include "zcore/zchain/chain_internal.hpp"
