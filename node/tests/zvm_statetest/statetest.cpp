/*
 * Turns state-test fixtures into runnable cases, executes them and compares the outcome with the
 * expected hashes. load_file parses a file into one shared LoadedTest per test and a PendingCase
 * per Cancun entry, and reports skipped or unreadable ones straight away. run_case builds the
 * transaction for its three indexes, executes it against the shared read-only pre-state, applies
 * the result to its own copy and checks the state root, then the logs hash. Malformed data travels
 * as exceptions up to these two functions, which record it as a failed outcome, so one bad fixture
 * does not stop the run.
 */
#include "zvm_statetest/statetest.hpp"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "zvm_statetest/rlp.hpp"
#include "zvm_statetest/trie.hpp"

namespace zvm::statetest {
namespace {

using nlohmann::json;

// 64 MiB, checked against the file size before any of the file is read.
constexpr std::uintmax_t kMaxFixtureBytes = 64ull << 20;

// Marks fixture data that cannot be used. load_file and run_case catch it as std::exception and
// put its text into the failure reason.
class FixtureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict hex: "0x0aff" gives the bytes 0a ff and "0x" gives none, while an odd digit count or a
// non-hex character throws.
Bytes parse_bytes(const std::string& text) {
  std::string_view t = text;
  if (t.starts_with("0x") || t.starts_with("0X")) t.remove_prefix(2);
  if (t.size() % 2 != 0) throw FixtureError("odd hex length");
  Bytes out(t.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(t[2 * i]), lo = hex_digit(t[2 * i + 1]);
    if (hi < 0 || lo < 0) throw FixtureError("bad hex");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> parse_fixed(const std::string& text) {
  Bytes b = parse_bytes(text);
  if (b.size() > N) throw FixtureError("value too long");
  // Short values are aligned to the right and padded with zeros on the left, as for a big-endian
  // number: "0x01" read as 20 bytes sets only the last one.
  std::array<std::uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin() + (N - b.size()));
  return out;
}

/// A number field; false when it does not fit in 256 bits.
bool parse_number(const json& j, uint256& out) {
  return j.is_string() && parse_uint256(j.get<std::string>(), out);
}

// Throws where parse_number returns false. Use this one where a bad value makes the fixture
// unusable; read_tx calls parse_number directly where a bad value means the transaction itself is
// invalid.
uint256 number(const json& j) {
  uint256 v;
  if (!parse_number(j, v)) throw FixtureError("bad number");
  return v;
}

std::uint64_t number64(const json& j) {
  const uint256 v = number(j);
  if (!v.fits_u64()) throw FixtureError("number above 64 bits");
  return v.low();
}

// Read-only view of a WorldState for the engine. Code objects are made once here, not on each
// lookup. Storage is not copied: each entry points to the account's own map, so the WorldState
// must outlive the view and keep its accounts in place.
class FixtureState : public StateView {
 public:
  explicit FixtureState(const WorldState& state) {
    for (const auto& [addr, acc] : state) {
      Entry e;
      e.info.balance = acc.balance;
      e.info.nonce = acc.nonce;
      e.info.code = make_code(acc.code);
      e.info.has_storage = !acc.storage.empty();
      e.storage = &acc.storage;
      accounts_.emplace(addr, std::move(e));
    }
  }
  std::optional<AccountInfo> account(const Address& address) const override {
    auto it = accounts_.find(address);
    if (it == accounts_.end()) return std::nullopt;
    return it->second.info;
  }
  uint256 storage(const Address& address, const uint256& slot) const override {
    auto it = accounts_.find(address);
    if (it == accounts_.end()) return {};
    auto s = it->second.storage->find(slot);
    return s == it->second.storage->end() ? uint256{} : s->second;
  }

 private:
  struct Entry {
    AccountInfo info;
    const std::map<uint256, uint256>* storage = nullptr;
  };
  std::map<Address, Entry> accounts_;
};

std::string hex32(const Bytes32& h) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s = "0x";
  for (const std::uint8_t b : h) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

WorldState read_pre(const json& pre) {
  WorldState state;
  for (const auto& [addr_text, acc] : pre.items()) {
    PreAccount a;
    a.balance = number(acc.at("balance"));
    a.nonce = number64(acc.at("nonce"));
    a.code = parse_bytes(acc.at("code").get<std::string>());
    for (const auto& [k, v] : acc.at("storage").items()) {
      uint256 key;
      if (!parse_uint256(k, key)) throw FixtureError("bad storage key");
      const uint256 value = number(v);
      // Zero slots are dropped to keep the rule that PreAccount storage holds non-zero values
      // only; has_storage in FixtureState is derived from that map being non-empty.
      if (value) a.storage[key] = value;
    }
    state[parse_fixed<20>(addr_text)] = std::move(a);
  }
  return state;
}

BlockEnv read_env(const json& env) {
  BlockEnv b;
  b.number = number64(env.at("currentNumber"));
  b.timestamp = number64(env.at("currentTimestamp"));
  b.coinbase = parse_fixed<20>(env.at("currentCoinbase").get<std::string>());
  b.gas_limit = number(env.at("currentGasLimit"));
  // These three fields are optional, and an absent one leaves the BlockEnv default in place.
  if (env.contains("currentBaseFee")) b.base_fee = number(env.at("currentBaseFee"));
  if (env.contains("currentRandom")) b.prevrandao = number(env.at("currentRandom"));
  if (env.contains("currentExcessBlobGas")) b.excess_blob_gas = number64(env.at("currentExcessBlobGas"));
  b.chain_id = 1;
  // The fixtures' block hashes: keccak of the number's decimal text.
  b.block_hash = [](std::uint64_t n) {
    const std::string text = std::to_string(n);
    const Bytes32 h = keccak256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return from_be32(h.data());
  };
  return b;
}

/// The transaction of one index combination; false when a field cannot be represented
/// (such a transaction is invalid by construction).
bool read_tx(const json& t, std::size_t di, std::size_t gi, std::size_t vi, TxEnv& tx) {
  tx.caller = parse_fixed<20>(t.at("sender").get<std::string>());
  const std::string to = t.at("to").get<std::string>();
  // An empty "to" leaves tx.to unset, which means contract creation.
  if (!to.empty()) tx.to = parse_fixed<20>(to);
  tx.data = parse_bytes(t.at("data").at(di).get<std::string>());
  uint256 gas;
  // The indexes pick one entry each from the data, gasLimit and value lists. An index outside its
  // list throws and fails the case, while a number that is too large returns false and counts as a
  // refusal.
  if (!parse_number(t.at("gasLimit").at(gi), gas) || !gas.fits_u64()) return false;
  tx.gas_limit = gas.low();
  if (!parse_number(t.at("value").at(vi), tx.value)) return false;
  uint256 nonce;
  if (!parse_number(t.at("nonce"), nonce)) return false;
  if (!nonce.fits_u64()) return false;
  tx.nonce = nonce.low();
  if (t.contains("gasPrice")) {
    if (!parse_number(t.at("gasPrice"), tx.max_fee_per_gas)) return false;
    // A single gas price sets both limits, so the price paid is that price whatever the base fee:
    // with 10 and a base fee of 7, min(10, 7 + 10) is 10.
    tx.max_priority_fee_per_gas = tx.max_fee_per_gas;
  } else {
    if (!parse_number(t.at("maxFeePerGas"), tx.max_fee_per_gas)) return false;
    if (!parse_number(t.at("maxPriorityFeePerGas"), tx.max_priority_fee_per_gas)) return false;
  }
  // Access lists run parallel to the data list, so the data index selects them. A null entry
  // leaves the transaction's list empty.
  if (t.contains("accessLists") && t.at("accessLists").is_array() && di < t.at("accessLists").size()) {
    const json& list = t.at("accessLists").at(di);
    if (list.is_array()) {
      for (const json& e : list) {
        AccessListEntry entry;
        entry.address = parse_fixed<20>(e.at("address").get<std::string>());
        for (const json& k : e.at("storageKeys")) entry.storage_keys.push_back(number(k));
        tx.access_list.push_back(std::move(entry));
      }
    }
  }
  if (t.contains("maxFeePerBlobGas")) {
    uint256 fee;
    if (!parse_number(t.at("maxFeePerBlobGas"), fee)) return false;
    // The fee is set only when the fixture has the field, and blobVersionedHashes must then be
    // present too, or at() throws.
    tx.max_fee_per_blob_gas = fee;
    for (const json& h : t.at("blobVersionedHashes")) tx.blob_hashes.push_back(parse_fixed<32>(h.get<std::string>()));
  }
  return true;
}

// An empty result means the test is not listed. The name must match exactly.
std::string skip_reason(const SkipList& skips, const std::string& test) {
  auto it = skips.find(test);
  return it == skips.end() ? std::string() : it->second;
}

}  // namespace

Bytes32 state_root(const WorldState& state) {
  // Keyed by the hashed address, so the map yields entries in the order of the trie's keys, not of
  // the addresses. The slots map below does the same for storage.
  std::map<Bytes, Bytes> accounts;
  for (const auto& [addr, acc] : state) {
    std::map<Bytes, Bytes> slots;
    for (const auto& [key, value] : acc.storage) {
      // A zero slot counts as absent in the trie; including it would change the storage root.
      if (!value) continue;
      const auto k = to_be32(key);
      const Bytes32 hk = keccak256(k);
      slots[Bytes(hk.begin(), hk.end())] = rlp::encode_uint(value);
    }
    const Bytes32 storage_root = trie::root(slots);
    const Bytes32 code_hash = keccak256(acc.code);
    // The field order is part of the hash: nonce, balance, storage root, code hash.
    Bytes payload = rlp::encode_uint(uint256(acc.nonce));
    rlp::append(payload, rlp::encode_uint(acc.balance));
    rlp::append(payload, rlp::encode_bytes(storage_root));
    rlp::append(payload, rlp::encode_bytes(code_hash));
    const Bytes32 hk = keccak256(addr);
    accounts[Bytes(hk.begin(), hk.end())] = rlp::encode_list(payload);
  }
  return trie::root(accounts);
}

// Each log is encoded as a list of address, topic list and data. With no logs the hash covers the
// single byte c0, the empty list, and that is also what a refused transaction is compared with.
Bytes32 logs_hash(const std::vector<Log>& logs) {
  Bytes list;
  for (const Log& log : logs) {
    Bytes item = rlp::encode_bytes(log.address);
    Bytes topics;
    for (const Bytes32& t : log.topics) rlp::append(topics, rlp::encode_bytes(t));
    rlp::append(item, rlp::encode_list(topics));
    rlp::append(item, rlp::encode_bytes(log.data));
    rlp::append(list, rlp::encode_list(item));
  }
  return keccak256(rlp::encode_list(list));
}

void apply_result(WorldState& state, const TxResult& result) {
  for (const AccountState& a : result.accounts) {
    if (!a.survives()) {
      state.erase(a.address);
      continue;
    }
    // Adds the account if the pre-state did not have it.
    PreAccount& acc = state[a.address];
    // Must come before the slots are written: a newly created account keeps nothing of the storage
    // that stood at its address, only what this transaction set.
    if (a.created) acc.storage.clear();
    acc.balance = a.balance;
    acc.nonce = a.nonce;
    acc.code.assign(a.code->bytes().begin(), a.code->bytes().end());
    for (const SlotState& s : a.slots) {
      // Writing zero removes the slot, which keeps the map free of zero values.
      if (s.present)
        acc.storage[s.slot] = s.present;
      else
        acc.storage.erase(s.slot);
    }
  }
}

SkipList read_skip_list(const std::string& path) {
  SkipList list;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto bar = line.find('|');
    auto trim = [](std::string s) {
      // Carriage returns are trimmed too, so lists with Windows line endings give the same names.
      const auto b = s.find_first_not_of(" \t\r");
      const auto e = s.find_last_not_of(" \t\r");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    // "testA | too slow" maps testA to "too slow"; a line without a bar gets the reason "listed".
    if (bar == std::string::npos)
      list[trim(line)] = "listed";
    else
      list[trim(line.substr(0, bar))] = trim(line.substr(bar + 1));
  }
  return list;
}

// One test, shared by all its pending cases and kept alive by their shared pointers. It is filled
// once by load_file and then only read, which lets several threads run its cases together. view
// points into pre, so pre must not change after view is built.
struct LoadedTest {
  std::string file;
  std::string name;
  WorldState pre;
  BlockEnv env;
  std::unique_ptr<FixtureState> view;
  json transaction;
  json cases;
};

std::vector<PendingCase> load_file(const std::string& path, const SkipList& skips, std::vector<CaseOutcome>& done) {
  std::vector<PendingCase> pending;
  json doc;
  try {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxFixtureBytes) throw FixtureError(ec ? "cannot read file" : "file too large");
    std::ifstream in(path, std::ios::binary);
    doc = json::parse(in);
  } catch (const std::exception& e) {
    // The whole file becomes one failed case, so a broken fixture shows up in the totals.
    done.push_back({path, "", 0, 0, 0, CaseOutcome::Kind::failed, std::string("unreadable fixture: ") + e.what()});
    return pending;
  }
  for (auto& [name, test] : doc.items()) {
    // Tests without Cancun results are passed over and leave no outcome, not even a skipped one.
    if (!test.contains("post") || !test.at("post").contains("Cancun")) continue;
    auto loaded = std::make_shared<LoadedTest>();
    loaded->file = path;
    loaded->name = name;
    try {
      loaded->pre = read_pre(test.at("pre"));
      loaded->env = read_env(test.at("env"));
      // Moved out of the parsed document to save a copy of large JSON; the document is not read
      // for these parts again.
      loaded->transaction = std::move(test.at("transaction"));
      loaded->cases = std::move(test.at("post").at("Cancun"));
      if (!loaded->cases.is_array()) throw FixtureError("post.Cancun is not a list");
    } catch (const std::exception& e) {
      done.push_back({path, name, 0, 0, 0, CaseOutcome::Kind::failed, std::string("bad fixture: ") + e.what()});
      continue;
    }
    // Built only now that pre has reached its final place, because the view keeps pointers into
    // it.
    loaded->view = std::make_unique<FixtureState>(loaded->pre);
    const std::string skip = skip_reason(skips, name);
    for (std::size_t i = 0; i < loaded->cases.size(); ++i) {
      if (skip.empty()) {
        pending.push_back({loaded, i});
        continue;
      }
      CaseOutcome o{path, name, 0, 0, 0, CaseOutcome::Kind::skipped, skip};
      // Missing indexes read as 0 here, since they only label the skipped case; run_case insists
      // on them.
      const json& idx = loaded->cases[i].value("indexes", json::object());
      o.data = idx.value("data", std::size_t{0});
      o.gas = idx.value("gas", std::size_t{0});
      o.value = idx.value("value", std::size_t{0});
      done.push_back(std::move(o));
    }
  }
  return pending;
}

CaseOutcome run_case(const PendingCase& pending) {
  const LoadedTest& test = *pending.test;
  const json& c = test.cases.at(pending.index);
  CaseOutcome o;
  o.file = test.file;
  o.test = test.name;
  try {
    const json& idx = c.at("indexes");
    o.data = idx.at("data").get<std::size_t>();
    o.gas = idx.at("gas").get<std::size_t>();
    o.value = idx.at("value").get<std::size_t>();
    const bool expect_refusal = c.contains("expectException");
    TxEnv tx;
    const bool representable = read_tx(test.transaction, o.data, o.gas, o.value, tx);
    // A transaction that cannot be represented is treated as refused, so it passes when the
    // fixture expects an exception and fails otherwise.
    auto result = representable ? execute_transaction(test.env, tx, *test.view)
                                : ztypes::Result<TxResult>(ztypes::err("unrepresentable field"));
    // Starts as a copy of the pre-state. After an expected refusal nothing is applied to it, so
    // the fixture's hash must equal the root of the unchanged state.
    WorldState post = test.pre;
    if (result.ok()) {
      if (expect_refusal) {
        o.kind = CaseOutcome::Kind::failed;
        o.reason = "expected refusal " + c.at("expectException").get<std::string>() + ", but it ran";
        return o;
      }
      apply_result(post, *result);
    } else if (!expect_refusal) {
      o.kind = CaseOutcome::Kind::failed;
      o.reason = "unexpected refusal: " + result.error();
      return o;
    }
    const std::string root = hex32(state_root(post));
    const std::string logs = hex32(logs_hash(result.ok() ? result->logs : std::vector<Log>{}));
    // The root is checked first, and a logs mismatch is reported only when the roots agree.
    if (root != c.at("hash").get<std::string>()) {
      o.kind = CaseOutcome::Kind::failed;
      o.reason = "state root " + root + " != " + c.at("hash").get<std::string>();
      if (result.ok())
        o.reason += " (status " + std::to_string(static_cast<int>(result->status)) + " " + result->halt_reason +
                    ", gas " + std::to_string(result->gas_used) + ")";
    } else if (logs != c.at("logs").get<std::string>()) {
      o.kind = CaseOutcome::Kind::failed;
      o.reason = "logs hash " + logs + " != " + c.at("logs").get<std::string>();
    }
  } catch (const std::exception& e) {
    o.kind = CaseOutcome::Kind::failed;
    o.reason = std::string("bad case: ") + e.what();
  }
  return o;
}

// Runs the cases one after another on the calling thread. Outcomes already known from loading come
// first in the result.
std::vector<CaseOutcome> run_file(const std::string& path, const SkipList& skips) {
  std::vector<CaseOutcome> out;
  const std::vector<PendingCase> pending = load_file(path, skips, out);
  for (const PendingCase& p : pending) out.push_back(run_case(p));
  return out;
}

}  // namespace zvm::statetest
