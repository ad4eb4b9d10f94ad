/*
 * Provides an executor with no engine behind it: running a transaction returns an error, the
 * bookkeeping calls do nothing, and load_state succeeds without reading the store or touching the
 * balances.
 */
#include "zcore/evm_seam.hpp"

namespace zcore {
namespace {

class NullEvm final : public EvmExecutor {
 public:
  ztypes::Result<EvmResult> execute(const EvmCall&, EvmBalances&) override {
    return ztypes::err("EVM execution error: no EVM engine");
  }
  bool has_code(const EvmAddress&) const override { return false; }
  std::unique_ptr<EvmExecutor> call_view() const override { return std::make_unique<NullEvm>(); }
  void record_receipt(zcore::TxReceipt) override {}
  // One mark serves every level of nesting, as there is no state to return to.
  std::uint64_t checkpoint() override { return 0; }
  void revert_to(std::uint64_t) override {}
  void commit(std::uint64_t) override {}
  void put_changes(WriteBatch&) const override {}
  void changes_stored() override {}
  void mark_all_changed() override {}
  ztypes::Status load_state(KvStore&, ztypes::LogSink&, EvmBalances&) override { return {}; }
};

}  // namespace

std::unique_ptr<EvmExecutor> make_null_evm() { return std::make_unique<NullEvm>(); }

}  // namespace zcore
