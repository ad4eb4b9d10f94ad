// Ids, signing bytes, signatures and the stored JSON forms the chain rules use.
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zblock/zblock_json.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/rfc3339.hpp"
#include "ztypes/zsign.hpp"

namespace zcore::detail {

std::string block_hash(const ZBlock& block) { return hash_block(block); }
std::string tx_hash(const ZTx& tx) { return hash_tx(tx); }

bool signature_valid(const ZTx& tx) {
  const auto bytes = zcore::signing_bytes(tx);
  auto verdict = ztypes::verify_signature(bytes, tx.signature, tx.sender);
  return verdict.ok() && verdict.value();
}

std::string tx_json(const ZTx& tx) {
  std::string out;
  tx_to_json(tx, out);
  return out;
}

std::string stored_block_json(const ZBlock& block) { return block_to_stored_json(block); }

ztypes::Result<ZBlock> read_stored_block(std::string_view json) { return read_stored_block_json(json); }

ztypes::Result<ZTx> read_tx(std::string_view json) {
  // The stored reader takes a list; wrap the one transaction.
  std::string list = "[";
  list.append(json);
  list += ']';
  ztypes::JsonReader r(list);
  auto txs = read_tx_json(r);
  if (!txs.ok()) return ztypes::err(txs.error());
  if (txs->size() != 1) return ztypes::err("expected one transaction");
  return std::move(txs->front());
}

}  // namespace zcore::detail
