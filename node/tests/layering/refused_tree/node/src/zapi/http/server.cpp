// The transport must not know what it serves.
#include "zapi/router.hpp"
#include "zapi/http/message.hpp"
