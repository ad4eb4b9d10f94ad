// A stored "evm_state" document merged into a fresh state: what was merged
// must encode to a document that merges again into the same state, and come
// back the same from the records it is converted to; an unreadable one leaves
// the state untouched.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/memory_store.hpp"
#include "zcore/zvm/evm_snapshot.hpp"
#include "zcore/zvm/evm_store.hpp"

using nlohmann::json;
using namespace zvm;

namespace {

class Quiet : public ztypes::LogSink {
 public:
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

void sort_list(json& v) {
  if (v.is_array()) std::sort(v.begin(), v.end());
}

// The document with its map-ordered lists sorted, so two states holding the
// same entries compare equal whatever their insertion order.
json canonical(const std::string& document) {
  json doc = json::parse(document);
  for (const char* key : {"accounts", "storage", "receipts", "amm_pools"}) sort_list(doc.at(key));
  for (const char* token : {"wzanvo", "zwbtc"}) {
    sort_list(doc.at(token).at("balances"));
    sort_list(doc.at(token).at("allowances"));
  }
  sort_list(doc.at("lp_data").at("balances"));
  sort_list(doc.at("lp_data").at("supplies"));
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string fresh = encode_evm_state(new_evm_state());
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  Quiet log;
  EvmState state = new_evm_state();
  if (!merge_evm_state_document(state, document, log)) {
    if (encode_evm_state(state) != fresh) std::abort();
    return 0;
  }
  const std::string first = encode_evm_state(state);
  storage::MemoryStore store;
  mark_all_evm_changed(state);
  zcore::WriteBatch batch;
  put_evm_changes(state, batch);
  if (!store.write(batch).ok()) std::abort();
  EvmState converted = new_evm_state();
  auto read = load_evm_records(converted, store);
  if (!read.ok() || !*read) std::abort();
  // Receipts and block lists stay in the store after loading: bring them
  // back so the whole documents compare.
  for (const auto& [block, ids] : state.block_tx_hashes)
    for (const auto& id : ids) hold_receipt_entries(converted, block, id);
  for (const auto& [id, receipt] : state.receipts) hold_receipt_entries(converted, receipt->block_number, id);
  if (canonical(encode_evm_state(converted)) != canonical(first)) std::abort();

  EvmState again = new_evm_state();
  if (!merge_evm_state_document(again, first, log)) std::abort();
  const std::string second = encode_evm_state(again);
  if (canonical(first) != canonical(second)) std::abort();
  return 0;
}
