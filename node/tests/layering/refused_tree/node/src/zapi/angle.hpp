#include <http_sync/sync_state.hpp>
