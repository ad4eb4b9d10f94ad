/*
 * Turns a client's submitted JSON and parsed request into the forms the chain code takes.
 */
#include "zapi/rpc/submit_form.hpp"

#include "zapi/rest/address_normaliser.hpp"

namespace zapi {

json with_big_object_amounts_as_text(json value) {
  // Only these two top-level members are rewritten: a bare 18446744073709551616 becomes the same
  // digits as text.
  if (value.is_object())
    for (const char* key : {"amount", "fee"})
      if (auto it = value.find(key); it != value.end() && is_big_integer(*it)) *it = big_integer_digits(*it);
  return value;
}

ztx::ZTx transfer_from_request(ztx::TransactionRequest request) {
  ztx::ZTx tx;
  tx.sender = std::move(request.sender);
  tx.receiver = std::move(request.receiver);
  tx.amount = request.amount;
  tx.fee = request.fee;
  tx.nonce = request.nonce;
  tx.signature = std::move(request.signature);
  tx.data_payload = std::move(request.data_payload);
  // Both addresses are normalised after the move, from the transfer's own fields.
  tx.sender = normalize_to_native_address(tx.sender);
  tx.receiver = normalize_to_native_address(tx.receiver);
  return tx;
}

}  // namespace zapi
