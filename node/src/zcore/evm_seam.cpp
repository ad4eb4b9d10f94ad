#include "zcore/evm_seam.hpp"

namespace zcore {
namespace {

class NullEvm final : public EvmExecutor {
 public:
  ztypes::Result<EvmResult> execute(const EvmCall&) override {
    return ztypes::err("EVM execution error: no EVM engine");
  }
  void record_receipt(zcore::TxReceipt) override {}
  std::uint64_t checkpoint() override { return 0; }
  void revert_to(std::uint64_t) override {}
  void commit(std::uint64_t) override {}
  std::uint64_t mutation_count() const override { return 0; }
  std::string snapshot_json() const override { return {}; }
  void load_snapshot(KvStore&, ztypes::LogSink&) override {}
};

}  // namespace

std::unique_ptr<EvmExecutor> make_null_evm() { return std::make_unique<NullEvm>(); }

}  // namespace zcore
