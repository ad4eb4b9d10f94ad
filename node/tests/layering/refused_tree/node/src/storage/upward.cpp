#include "zapi/app_state.hpp"
