#pragma once
// Message execution over an explicit frame stack (no native recursion per call).
// Internal to the engine.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "zcore/chain_rules.hpp"
#include "zcore/zvm/engine/evm.hpp"
#include "zcore/zvm/engine/world.hpp"

namespace zvm::detail {

enum class CallKind : std::uint8_t { call, callcode, delegatecall, staticcall, create, create2 };

inline constexpr int kMaxDepth = 1024;
using zcore::kMaxCodeSize;
using zcore::kMaxInitCodeSize;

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

/// A frame's memory: zeroed bytes grown with realloc, so that a large memory grows in place
/// (the allocator remaps big blocks) instead of being copied into a new vector each time.
/// Cleared frames keep their capacity for the next call at the same depth.
class FrameMemory {
 public:
  FrameMemory() = default;
  FrameMemory(const FrameMemory&) = delete;
  FrameMemory& operator=(const FrameMemory&) = delete;
  ~FrameMemory() { std::free(data_); }

  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  void clear() { size_ = 0; }

  /// Grows to `n` bytes (n > size()); the new bytes are zero.
  void grow(std::size_t n) {
    if (n > capacity_) {
      const std::size_t capacity = std::max(n, capacity_ * 2);
      void* p = std::realloc(data_, capacity);
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<std::uint8_t*>(p);
      capacity_ = capacity;
    }
    std::memset(data_ + size_, 0, n - size_);
    size_ = n;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

struct Frame {
  Message msg;
  std::shared_ptr<const Code> code;
  AccountEntry* self = nullptr;  // the account of msg.recipient (entries never move)
  std::int64_t gas = 0;
  std::uint64_t pc = 0;
  std::unique_ptr<uint256[]> stack;
  std::size_t stack_size = 0;
  FrameMemory memory;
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
  const ztypes::StopSignal* stop = nullptr;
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
  // Instruction blocks left before `ctx_.stop` is asked again; once it said
  // stop, every block asks (and halts).
  std::uint32_t blocks_to_stop_check_ = 1;
  bool stopped_ = false;
};

}  // namespace zvm::detail
