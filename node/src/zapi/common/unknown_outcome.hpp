#pragma once
// The answer to a change whose log sync failed. The change was applied and
// written; the store, once reopened, writes it again, so it most likely
// lands, but a power loss before that would take it. Its outcome is unknown:
// the answer says so, in the form the caller reads, and names the id to look
// it up by. A retry is safe: a transfer sent again is refused as already
// processed once the first one stands.
#include "zapi/http/message.hpp"

namespace zapi {

/// HTTP 500, as before, with a body in the form of `would_have_sent`: a
/// JSON-RPC error (code -32000, data {status: "unknown", transaction_id}) for
/// a JSON-RPC answer, a JSON object {error, status: "unknown", success:
/// false, transaction_id} for another JSON answer, plain text otherwise. The
/// id is the transaction id (or hash) the answer would have named, when it
/// names one.
zapi::http::Response unknown_outcome_answer(const zapi::http::Response& would_have_sent);

}  // namespace zapi
