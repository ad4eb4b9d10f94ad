// The node context is below the HTTP application.
#include "zapi/router.hpp"
