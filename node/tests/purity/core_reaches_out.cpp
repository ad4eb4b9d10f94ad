// Compiled against the core include view only: the core header is found, the
// outer one is not.
#include "ztypes/result.hpp"
#include "zapi/app_state.hpp"
