// Placeholder root faucet until that module lands.
// Delete this file when the real handlers are added.
#include "zapi/faucet_routes.hpp"

namespace zapi {

zapi::http::Response rest_faucet(const ApiRequest&) { return not_implemented(); }

}  // namespace zapi
