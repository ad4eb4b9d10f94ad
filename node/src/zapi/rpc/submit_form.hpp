#pragma once
// What the submission methods share: reading a client's transfer.
#include "node/app_state.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx.hpp"
#include "zcore/ztx/ztx_json.hpp"

namespace zapi {

/// An object's "amount" and "fee" written as JSON integers above 2^64-1 become
/// their digits, which the amount rule reads the same way; other values pass.
json with_big_object_amounts_as_text(json value);

/// The transfer a request describes; a "0x" sender or receiver takes its
/// native form where it has one.
ztx::ZTx transfer_from_request(ztx::TransactionRequest request);

}  // namespace zapi
