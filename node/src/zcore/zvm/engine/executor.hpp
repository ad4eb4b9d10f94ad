#pragma once
// Message execution over an explicit frame stack (no native recursion per call).
// Internal to the engine.
#include <memory>
#include <string>
#include <vector>

#include "zcore/zvm/engine/evm.hpp"
#include "zcore/zvm/engine/world.hpp"

namespace zvm::detail {

enum class CallKind : std::uint8_t { call, callcode, delegatecall, staticcall, create, create2 };

inline constexpr int kMaxDepth = 1024;
inline constexpr std::size_t kMaxCodeSize = 24576;
inline constexpr std::size_t kMaxInitCodeSize = 49152;

struct Message {
  CallKind kind = CallKind::call;
  bool is_static = false;
  int depth = 0;
  std::int64_t gas = 0;
  Address recipient{};     // the account whose storage and balance the code acts on
  Address sender{};        // CALLER
  Address code_address{};  // whose code runs (calls)
  uint256 value;           // CALLVALUE
  // Call data or init code: a view of the caller's memory (the caller is suspended while
  // the message runs) or of the transaction data.
  std::span<const std::uint8_t> input;
  Bytes32 salt{};          // CREATE2
};

struct CallResult {
  Status status = Status::success;
  std::string halt_reason;
  std::int64_t gas_left = 0;
  Bytes output;
  std::optional<Address> created;
};

struct Frame {
  Message msg;
  std::shared_ptr<const Code> code;
  AccountEntry* self = nullptr;  // the account of msg.recipient (entries never move)
  std::int64_t gas = 0;
  std::uint64_t pc = 0;
  std::unique_ptr<uint256[]> stack;
  std::size_t stack_size = 0;
  Bytes memory;
  Bytes return_data;
  Checkpoint checkpoint{};
  // Set when the frame stops or asks for a child call.
  Bytes exit_output;
  std::string halt_reason;
  Message child;
  CallKind child_kind = CallKind::call;
  std::uint64_t ret_offset = 0;
  std::uint64_t ret_size = 0;
};

struct TxContext {
  const BlockEnv* block = nullptr;
  const TxEnv* tx = nullptr;
  uint256 gas_price;  // effective price per gas
  uint256 blob_base_fee;
};

class Executor {
 public:
  Executor(const TxContext& ctx, World& world) : ctx_(ctx), world_(world) {}

  /// Runs a message to completion; every nested call runs on the frame stack.
  CallResult execute(Message msg);

 private:
  enum class Exit { stop, ret, revert, halt, call };

  Frame* begin(Message&& msg, CallResult& immediate);
  Frame* begin_create(Message&& msg, CallResult& immediate);
  Frame* push_frame(Message&& msg, std::shared_ptr<const Code> code);
  CallResult finish(Frame& f, Exit exit);
  void resume(Frame& parent, CallResult&& r);
  Exit interpret(Frame& f);

  const TxContext& ctx_;
  World& world_;
  std::vector<std::unique_ptr<Frame>> pool_;
  std::size_t active_ = 0;
};

}  // namespace zvm::detail
