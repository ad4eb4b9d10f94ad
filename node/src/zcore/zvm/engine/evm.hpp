#pragma once
// The EVM engine (Cancun rules): block environment, transaction, state view and results.
// The engine reads state only through `StateView` and commits nothing: it returns the
// resulting state of every account it loaded, for the caller to write back as it likes.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ztypes/result.hpp"
#include "ztypes/stop_signal.hpp"
#include "zcore/zvm/engine/uint256.hpp"

namespace zvm {

enum class Fork { Cancun };
inline constexpr Fork kFork = Fork::Cancun;

using Address = std::array<std::uint8_t, 20>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

/// Keccak-256 of the bytes (the original Keccak padding, not SHA3-256).
Bytes32 keccak256(std::span<const std::uint8_t> data);

/// What entering the instruction block at one offset costs: its base gas and the stack it
/// needs, checked once on entry instead of at each instruction.
struct BlockCost {
  std::uint32_t gas = 0;
  std::uint16_t stack_needed = 0;  // items the block reads below its entry height (at most 1025)
  std::uint16_t stack_growth = 0;  // greatest height it reaches above its entry (at most 1025)
};

/// Contract code in its prepared form: the bytes (followed by 33 zero bytes so that a
/// PUSH at the end reads zeros), their Keccak-256, the map of valid jump destinations and
/// the cost of each instruction block. Immutable, so copies share it.
struct Code {
  Bytes padded;
  std::size_t size = 0;
  Bytes32 hash{};
  std::vector<std::uint8_t> jumpdests;  // one bit per byte offset
  std::vector<BlockCost> blocks;        // size + 1 entries, set where a block starts

  std::span<const std::uint8_t> bytes() const { return {padded.data(), size}; }
  bool is_jumpdest(std::uint64_t pos) const {
    return pos < size && ((jumpdests[pos >> 3] >> (pos & 7)) & 1) != 0;
  }
};

/// Prepares code once; the result can be shared between runs and accounts.
std::shared_ptr<const Code> make_code(std::span<const std::uint8_t> bytes);

/// The shared empty code (hash keccak("")).
const std::shared_ptr<const Code>& empty_code();

struct AccountInfo {
  uint256 balance;
  std::uint64_t nonce = 0;
  std::shared_ptr<const Code> code;  // null means no code
  bool has_storage = false;          // a non-zero slot exists (refuses a create at this address)
};

/// What the engine reads of the world. Answers must not change during one run.
class StateView {
 public:
  virtual ~StateView() = default;
  /// The account at `address`, or nullopt when it does not exist.
  virtual std::optional<AccountInfo> account(const Address& address) const = 0;
  /// The stored value of a slot (0 when unset).
  virtual uint256 storage(const Address& address, const uint256& slot) const = 0;
};

struct BlockEnv {
  std::uint64_t number = 0;
  std::uint64_t timestamp = 0;
  Address coinbase{};
  uint256 gas_limit;
  uint256 base_fee;
  uint256 prevrandao;
  uint256 chain_id = 1;
  std::uint64_t excess_blob_gas = 0;
  /// Hash of an earlier block (asked only for the 256 blocks before `number`); null gives 0.
  std::function<uint256(std::uint64_t)> block_hash;
  /// A transaction offering no fee at all runs at price 0 without the base-fee
  /// rule (read-only calls); BASEFEE still answers `base_fee`.
  bool no_base_fee = false;
};

struct AccessListEntry {
  Address address{};
  std::vector<uint256> storage_keys;
};

struct TxEnv {
  Address caller{};
  std::optional<Address> to;  // nullopt: create with `data` as init code
  uint256 value;
  Bytes data;
  std::uint64_t gas_limit = 0;
  /// Legacy transactions give their gas price in both fee fields.
  uint256 max_fee_per_gas;
  uint256 max_priority_fee_per_gas;
  std::optional<std::uint64_t> nonce;  // checked only when present
  std::vector<AccessListEntry> access_list;
  /// Present for a blob transaction (EIP-4844).
  std::optional<uint256> max_fee_per_blob_gas;
  std::vector<Bytes32> blob_hashes;
};

enum class Status { success, revert, halt };

struct Log {
  Address address{};
  std::vector<Bytes32> topics;
  Bytes data;
};

struct SlotState {
  uint256 slot;
  uint256 original;  // value when first loaded
  uint256 present;
};

/// The resulting state of one loaded account.
struct AccountState {
  Address address{};
  uint256 balance;
  std::uint64_t nonce = 0;
  std::shared_ptr<const Code> code;  // never null (empty_code() for none)
  bool existed = false;     // it existed before the transaction
  bool exists = false;      // it exists after (before the deletions below)
  bool created = false;     // created by this transaction
  bool destructed = false;  // self-destructed (created in the same transaction)
  bool touched = false;     // touched by a change that stuck (EIP-161)
  std::vector<SlotState> slots;

  /// EIP-161 empty: no code, nonce 0, balance 0.
  bool is_empty() const { return nonce == 0 && !balance && (!code || code->size == 0); }
  /// Whether it survives under Ethereum's post-state rules (EIP-161, EIP-6780).
  bool survives() const { return exists && !destructed && !(touched && is_empty()); }
};

struct TxResult {
  Status status = Status::success;
  std::string halt_reason;  // for Status::halt: "out of gas", "invalid opcode 0xfe", …
  std::uint64_t gas_used = 0;  // after the refund
  std::uint64_t gas_refunded = 0;
  Bytes output;  // returned or reverted bytes; for a create, the deployed code
  std::vector<Log> logs;  // empty unless success
  std::optional<Address> created_address;  // after a successful create
  std::vector<AccountState> accounts;
};

/// What a valid transaction pays: the gas it uses before any code runs and the
/// price per gas (base fee + tip, 0 for an unpriced call), blob gas aside.
struct TxPricing {
  std::uint64_t intrinsic_gas = 0;
  uint256 gas_price;
  uint256 tip;
  uint256 blob_gas;
  uint256 blob_base_fee;
};

/// The checks made before a transaction runs (sizes, gas, fees, the sender's
/// code, nonce and balance; a sender that does not exist is an empty account).
/// Refusals are the texts of `execute_transaction`.
ztypes::Result<TxPricing> check_transaction(const BlockEnv& block, const TxEnv& tx,
                                           const std::optional<AccountInfo>& sender);

/// Runs one transaction without committing. A refusal (the transaction is invalid and
/// does not run) is an error text; otherwise the result carries the status, gas, output,
/// logs and the resulting state of every account loaded, charging included. `stop`, when
/// given, is asked every so many instruction blocks; once it says stop, every frame halts
/// with "execution stopped".
ztypes::Result<TxResult> execute_transaction(const BlockEnv& block, const TxEnv& tx, const StateView& state,
                                             const ztypes::StopSignal* stop = nullptr);

/// Blob gas price for an excess (EIP-4844 fake_exponential(1, excess, 3338477)).
uint256 blob_base_fee(std::uint64_t excess_blob_gas);

/// Address of a contract created by CREATE from `sender` at `nonce`.
Address create_address(const Address& sender, std::uint64_t nonce);
/// Address of a contract created by CREATE2.
Address create2_address(const Address& sender, const Bytes32& salt, const Bytes32& init_code_hash);

}  // namespace zvm
