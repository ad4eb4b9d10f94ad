// JSON text into every reader built on the pull reader: values, stored
// blocks, stored transactions, peer answers and the EVM snapshot records.
#include <cstdlib>
#include <string_view>

#include "support/answer_readers.hpp"
#include "zcore/zblock/zblock_json.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/amount_json.hpp"
#include "zcore/zvm/records/evm_records.hpp"

using namespace ztx;
using namespace zblock;

// Hands the same input bytes to one reader after another, with no result carried from one to the
// next, so a refusal by one does not keep the text from the others. Most results are dropped: a
// refusal is a normal outcome, and only a crash or hang counts. Stored blocks and whole EVM state
// snapshots must also survive being written and read again, and a mismatch aborts so that
// libFuzzer keeps the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = ztypes::parse_json_value(text); value.ok()) {
    // A parsed value feeds the value readers; they must not fail hard.
    (void)tx_from_json_lenient(*value);
    (void)txs_from_json_lenient(*value);
    (void)ztypes::amount_from_json_value(*value);
    (void)tx_from_json_value(nlohmann::json(*value));
  }
  // The rewritten text may differ from the input, in spacing for instance, so the blocks are
  // compared and not the texts. Testing ok() first keeps a failed second read from being
  // dereferenced.
  if (auto block = read_stored_block_json(text); block.ok()) {
    auto again = read_stored_block_json(block_to_stored_json(*block));
    if (!again.ok() || !(*again == *block)) std::abort();
  }
  {
    // A pull reader moves through its text as it is read, so each scope builds a new one to start
    // at the first byte.
    ztypes::JsonReader r(text);
    (void)read_tx_json(r);
  }
  {
    ztypes::JsonReader r(text);
    (void)ztest::read_latest_block_result(r);
  }
  {
    ztypes::JsonReader r(text);
    (void)ztest::read_genesis_result(r);
  }
  {
    ztypes::JsonReader r(text);
    (void)ztypes::read_amount_json_text(r);
  }
  {
    ztypes::JsonReader r(text);
    (void)zvm::read_evm_account_snapshot_json(r);
  }
  {
    ztypes::JsonReader r(text);
    (void)zvm::read_tx_receipts_json(r);
  }
  {
    ztypes::JsonReader r(text);
    (void)zvm::read_evm_storage_snapshot_json(r);
  }
  {
    ztypes::JsonReader r(text);
    (void)zvm::read_wzanvo_snapshot(r);
  }
  {
    ztypes::JsonReader r(text);
    (void)zvm::read_amm_pool_snapshot(r);
  }
  {
    ztypes::JsonReader r(text);
    (void)zvm::read_lp_snapshot(r);
  }
  // Here the two written texts are compared: writing, reading and writing again must give the same
  // bytes, whatever the input's own layout.
  if (auto snap = zvm::read_evm_state_snapshot(text); snap.ok()) {
    std::string written = zvm::evm_state_snapshot_to_json(*snap);
    auto again = zvm::read_evm_state_snapshot(written);
    if (!again.ok() || zvm::evm_state_snapshot_to_json(*again) != written) std::abort();
  }
  return 0;
}
