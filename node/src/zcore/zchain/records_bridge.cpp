// Signature checks and the stored JSON form of one transaction, as the chain
// rules use them.
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/zsign.hpp"

namespace zchain::detail {

bool signature_valid(const ztx::ZTx& tx, ztypes::PublicKeyMemo* keys) {
  const auto bytes = ztx::signing_bytes(tx);
  auto verdict = ztypes::verify_signature(bytes, tx.signature, tx.sender, keys);
  return verdict.ok() && verdict.value();
}

std::string tx_json(const ztx::ZTx& tx) {
  std::string out;
  ztx::tx_to_json(tx, out);
  return out;
}

ztypes::Result<ztx::ZTx> read_tx(std::string_view json) {
  // The stored reader takes a list; wrap the one transaction.
  std::string list = "[";
  list.append(json);
  list += ']';
  ztypes::JsonReader r(list);
  auto txs = ztx::read_tx_json(r);
  if (!txs.ok()) return ztypes::err(txs.error());
  if (txs->size() != 1) return ztypes::err("expected one transaction");
  return std::move(txs->front());
}

}  // namespace zchain::detail
