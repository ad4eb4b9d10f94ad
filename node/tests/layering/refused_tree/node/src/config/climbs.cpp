#include "../zapi/router.hpp"
