/*
 * Creates the shared registration tables with the limits their header sets.
 */
#include "node/app_state.hpp"
#include "zapi/rest/promo_state.hpp"

namespace zapi {

std::shared_ptr<PromoTables> new_promo_tables() { return std::make_shared<PromoTables>(); }

}  // namespace zapi
