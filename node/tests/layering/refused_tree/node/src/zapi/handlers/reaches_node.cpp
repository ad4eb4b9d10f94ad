// The HTTP application reaches the node context it serves.
#include "node/app_state.hpp"
