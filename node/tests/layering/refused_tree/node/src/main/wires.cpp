// Start-up may reach every module.
#include "storage/group_commit.hpp"
#include "http_sync/sync_state.hpp"
#include "zapi/app_state.hpp"
