// One flipped byte in the table file of each kind of stored record, in a data
// directory the node wrote: the node either refuses to start, naming what is
// damaged and how to recover, or answers exactly as before (a read that meets
// the damage is answered as damage, never as "not found"); it never starts
// with other answers.
//
// The store is rewritten so that each kind sits alone in a table file of its
// own, beside one file for the keys before it and one for those after, all at
// the bottom level: a flipped byte in that file's first data block damages
// records of that kind and no other.
//
// Damage that no read at start reaches (blocks below the window) is met by
// the compaction that writes bring: writes stop, named after the table, and
// so does the next start. Replay guards lost (a partial restore) let no
// transfer be paid twice.
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/ethers_signer.hpp"
#include "support/node_calls.hpp"
#include "support/node_process.hpp"
#include "support/prerequisite.hpp"
#include "support/raw_wallet.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ztest::NodeOptions;
using ztest::NodeProcess;
using ztest::shell_quote;
using ztest::signer;
using Entries = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

const std::string kSecretA = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kSecretB = "6c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362319";
const std::string kOpSecret = "8da4ef21b864d2cc526dbdb2a120bd2874c36c9d0a1fb7f8c63d7f7a8b41de8f";
const std::string kHolderSecret = "0123456789012345678901234567890123456789012345678901234567890123";
const std::string kReceiver = "zPub00000000000000000000000000000000000000aa";
const std::string kGenesisTx = "zTxf802505dea4a45c4051c7a6cda3a9cb9d8c8f035e215d9469f9cd67051f523b2";
// More blocks than the node holds in memory: the oldest are read from the store on demand.
constexpr int kWrittenBlocks = 10'002;

// A contract whose creation stores 42 in slot 0 and whose code returns slot 0.
const std::string kRuntime = "60005460005260206000f3";
const std::string kInit = "602a600055600b6011600039600b6000f3" + kRuntime;

// The rules of one kind: most are read whole at opening, the transaction
// index only when a lookup reaches past the blocks held in memory, a replay
// guard only when a transfer is checked against it. A kind the
// node's requests cannot write here (a credited Bitcoin deposit needs a
// verified Bitcoin transaction) is planted in its own case's copy, as the
// node writes it.
struct Kind {
  const char* prefix;
  bool read_at_opening;
  const char* planted = nullptr;
};
const Kind kKinds[] = {
    {"block:", true},          {"state:txid:", false},    {"state:evm:a:", true},   {"state:evm:c:", true},
    {"state:evm:s:", true},    {"state:evm:r:", true},   {"state:gov:prop:", true}, {"state:gov:voter:", true},
    {"state:wd:", true},       {"state:bridge:", true},  {"state:promo:acct:", true}, {"state:tx:", false},
    {"state:bal:", true},      {"state:zbal:", true},    {"state:meta", true},     {"state:vsnap:", true},
    {"state:faucet:", true},   {"meta:", true},          {"state:price:", true},   {"state:evm:meta", true},
    {"state:nonce:", true},    {"state:nonces", true},   {"state:hist:", true},    {"state:histfrom", true},
    {"state:btcdep:", true, "state:btcdep:4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b"},
};

std::string kind_of(const std::string& key) {
  for (const auto& k : kKinds)
    if (key.rfind(k.prefix, 0) == 0) return k.prefix;
  return key;  // a record of its own
}

Entries read_entries(const fs::path& dir) {
  rocksdb::Options options;
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::OpenForReadOnly(options, dir.string(), &raw);
  EXPECT_TRUE(s.ok()) << s.ToString();
  Entries out;
  if (!s.ok()) return out;
  std::unique_ptr<rocksdb::DB> db(raw);
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace_back(it->key().ToString(), it->value().ToString());
  EXPECT_TRUE(it->status().ok()) << it->status().ToString();
  return out;
}

// A fresh store in `dir` holding `parts`, each in a table file of its own,
// at the bottom level or, with `level_one`, at level 1, which level 0 is
// compacted into; the table files.
std::vector<rocksdb::LiveFileMetaData> write_tables(const fs::path& dir, const std::vector<Entries>& parts,
                                                    bool level_one = false) {
  rocksdb::Options options;
  options.create_if_missing = true;
  std::vector<std::string> files;
  for (std::size_t part = 0; part < parts.size(); ++part) {
    if (parts[part].empty()) continue;
    rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), options);
    const std::string file = (dir.parent_path() / fmt::format("part{}.sst", part)).string();
    EXPECT_TRUE(writer.Open(file).ok());
    for (const auto& [key, value] : parts[part]) EXPECT_TRUE(writer.Put(key, value).ok()) << key;
    EXPECT_TRUE(writer.Finish().ok());
    files.push_back(file);
  }
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::Open(options, dir.string(), &raw);
  EXPECT_TRUE(s.ok()) << s.ToString();
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::IngestExternalFileOptions ingest;
  ingest.move_files = true;
  s = db->IngestExternalFile(files, ingest);
  EXPECT_TRUE(s.ok()) << s.ToString();
  if (level_one) {
    rocksdb::CompactRangeOptions up;  // moved as they are
    up.change_level = true;
    up.target_level = 1;
    up.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kSkip;
    s = db->CompactRange(up, nullptr, nullptr);
    EXPECT_TRUE(s.ok()) << s.ToString();
  }
  std::vector<rocksdb::LiveFileMetaData> live;
  db->GetLiveFilesMetaData(&live);
  EXPECT_TRUE(db->Close().ok());
  return live;
}

// A fresh store in `dir` holding `entries`, the kind alone in a table file;
// that file's path.
fs::path write_isolating(const fs::path& dir, const Entries& entries, const std::string& kind) {
  std::vector<Entries> parts(3);
  for (const auto& entry : entries) {
    const int part = kind_of(entry.first) == kind ? 1 : entry.first < kind ? 0 : 2;
    parts[part].push_back(entry);
  }
  fs::path isolated;
  for (const auto& file : write_tables(dir, parts))
    if (kind_of(file.smallestkey) == kind && kind_of(file.largestkey) == kind) isolated = dir / file.name.substr(1);
  return isolated;
}

void flip_byte(const fs::path& file, std::streamoff offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset);
  const char c = static_cast<char>(f.get());
  f.seekp(offset);
  f.put(static_cast<char>(c ^ 0x01));
}

// Where `text` lies in `file` (npos when it does not).
std::size_t offset_in(const fs::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(text);
}

json rpc(const NodeProcess& node, const std::string& method, const json& params) {
  return ztest::rpc_try(node, method, params.dump());
}

std::string sign(const std::string& secret, const std::string& text) {
  return signer("sign-text " + secret + " " + shell_quote(text));
}

// The message names a record of the kind, or a range of records that holds
// it, or, where a neighbour's range was being read, the damaged table's keys.
bool names_damage_of(const std::string& text, const std::string& kind) {
  if (text.find("that table holds the records from " + kind) != std::string::npos) return true;
  const std::string lead = "The store is damaged: ", range = "the records under ";
  for (auto at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
    const std::string named = text.substr(at + lead.size(), text.find(" cannot be read", at) - at - lead.size());
    if (named.rfind(kind, 0) == 0) return true;
    if (named.rfind(range, 0) == 0) {
      const std::string prefix = named.substr(range.size(), named.find(' ', range.size()) - range.size());
      if (kind.rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

// What the node says of the ways to recover, which a client is never told.
bool names_the_ways_to_recover(const std::string& text) {
  return text.find("restore the data directory from a backup, which loses every change acknowledged since the backup "
                   "was taken") != std::string::npos &&
         text.find("catch up from a peer that holds this node's whole chain") != std::string::npos;
}

bool damaged_answer(const json& answer, const std::string& kind) { return names_damage_of(answer.dump(), kind); }

class DamagedRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ZTEST_REQUIRE(ztest::have_ethers(), "node_modules/ethers is missing: run npm install at the project root");
    data_ = dir_.path() / "data";
    const std::string command = fmt::format("{} {} zPub00000000000000000000000000000000000000cc {} >/dev/null",
                                            DAMAGE_CHAIN_WRITER, data_.string(), kWrittenBlocks);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    op_ = signer("address " + kOpSecret);
    options_.data_dir = data_;
    options_.env = {{"NETWORK", "testnet"},
                    {"ZANVO_TEST_INITIAL_WAIT_MS", "999999999"},
                    {"BRIDGE_OPERATOR_ADDRESS", op_},
                    {"BRIDGE_ORACLES", op_}};
  }

  // Writes every kind of record through the node's own requests.
  void write_every_kind(const NodeProcess& node) {
    const std::string a = signer("address " + kSecretA), b = signer("address " + kSecretB);
    const std::string holder = signer("address " + kHolderSecret);
    ztest::RawWallet wallet(7);
    // Five grants: the client's last of the hour.
    for (const auto& who : {a, b, wallet.native, holder, op_}) {
      const auto granted = node.post("/api/faucet", json{{"address", who}}.dump());
      ASSERT_EQ(ztest::answer_json(granted.body)["success"], true) << granted.body;
    }
    replayed_ = json::parse(signer("transfer " + kSecretA + " " + kReceiver + " 1000000000000000000 0 1"));
    auto paid = rpc(node, "submit_transaction", replayed_);
    ASSERT_EQ(paid["result"]["status"], "confirmed") << paid;
    replayed_id_ = paid["result"].value("transaction_id", "");
    ASSERT_EQ(replayed_id_.rfind("zTx", 0), 0u) << paid;
    const std::string title_message = "gov_propose:" + json::array({"Damage", "", b}).dump();
    auto proposed = rpc(node, "gov_propose", {{"title", "Damage"}, {"proposer", b}, {"signature", sign(kSecretB, title_message)}});
    ASSERT_EQ(proposed["result"]["proposal_id"], "prop_0") << proposed;
    const std::string hash = json::parse(node.get("/api/governance/proposals/prop_0").body).value("proposal_hash", "");
    auto voted = rpc(node, "gov_vote",
                     {{"proposal_id", "prop_0"}, {"voter", a}, {"approve", true}, {"power", 10},
                      {"signature", sign(kSecretA, "gov_vote:" + json::array({"prop_0", a, true, 10, hash}).dump())}});
    ASSERT_EQ(voted["result"]["status"], "voted") << voted;
    // Moved after the proposal: its vote weight is kept aside.
    paid = rpc(node, "submit_transaction", json::parse(signer("transfer " + kSecretA + " " + kReceiver + " " +
                                                             "1000000000000000000 0 2")));
    ASSERT_EQ(paid["result"]["status"], "confirmed") << paid;

    ztest::RawWallet::Tx deploy;
    deploy.gas_limit = 200'000;
    deploy.data = *ztypes::hex_decode(kInit);
    const auto deployed = rpc(node, "eth_sendRawTransaction", json::array({"0x" + ztypes::hex_encode(wallet.sign(deploy, 1383295058))}));
    ASSERT_TRUE(deployed.contains("result")) << deployed;
    raw_hash_ = deployed["result"];
    const json receipt = rpc(node, "eth_getTransactionReceipt", json::array({raw_hash_}))["result"];
    ASSERT_TRUE(receipt.is_object() && receipt["contractAddress"].is_string()) << receipt;
    contract_ = receipt["contractAddress"];

    const json wrap = {{"address", holder}, {"satoshis", 50000}, {"signature", sign(kOpSecret, "wrap_btc:" + holder + ":50000")}};
    ASSERT_EQ(rpc(node, "wrap_btc", wrap)["result"]["status"], "wrapped");
    const std::string dest = "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq";
    auto queued = rpc(node, "request_btc_withdrawal",
                      {{"zanvo_address", holder}, {"satoshis", 10000}, {"btc_destination", dest},
                       {"signature", sign(kHolderSecret, "btc_withdrawal:" + dest + ":10000:" + holder)}});
    ASSERT_TRUE(queued.contains("result")) << queued;
    ASSERT_EQ(ztest::answer_json(node.post("/api/promo/register", "{}").body)["success"], true);
    addresses_ = {a, b, holder, wallet.native, kReceiver, op_, "zPub0000000000000000000000000000000000000001"};
  }

  // Every read the records above answer.
  std::vector<std::pair<std::string, json>> reads(const NodeProcess& node) {
    std::vector<std::pair<std::string, json>> out;
    auto add = [&](const std::string& method, const json& params) {
      out.emplace_back(method + " " + params.dump(), rpc(node, method, params));
    };
    const json latest = rpc(node, "get_latest_block", json::array());
    out.emplace_back("latest", latest);
    const std::uint64_t tip = latest["result"].value("height", 0);
    for (std::uint64_t h : {std::uint64_t{0}, std::uint64_t{1}})
      add("get_full_block", {{"height", h}});
    for (std::uint64_t h = kWrittenBlocks; h <= tip; ++h) {
      const json block = rpc(node, "get_full_block", {{"height", h}});
      out.emplace_back(fmt::format("block {}", h), block);
      for (const auto& id : block["result"].value("transaction_ids", json::array()))
        add("get_transaction_details", {{"transaction_id", id}});
    }
    // The genesis transaction, far below the blocks held: through the transaction index.
    add("get_transaction_details", {{"transaction_id", kGenesisTx}});
    // A transfer applied before, sent again: refused through its replay guard.
    add("submit_transaction", replayed_);
    for (const auto& address : addresses_) {
      add("get_account_balance", {{"address", address}});
      add("get_zwbtc_balance", {{"address", address}});
    }
    add("eth_getTransactionReceipt", json::array({raw_hash_}));
    add("eth_getTransactionByHash", json::array({raw_hash_}));
    add("eth_getCode", json::array({contract_, "latest"}));
    add("eth_call", json::array({{{"to", contract_}, {"data", "0x"}}, "latest"}));
    add("gov_proposals", nullptr);
    add("get_btc_withdrawals", json::object());
    add("bridge_status", json::object());
    add("oracle_get_history", json::object());
    out.emplace_back("stats", json::parse(node.get("/api/governance/stats").body));
    out.emplace_back("validators", ztest::answer_json(node.get("/validators").body));
    out.emplace_back("promo", ztest::answer_json(node.get("/api/promo/status/" + addresses_[0]).body));
    // The client's fifth grant of the hour was its last: still so.
    out.emplace_back("faucet", ztest::answer_json(node.post("/api/faucet", json{{"address", kReceiver}}.dump()).body));
    return out;
  }

  ztest::TempDir dir_;
  fs::path data_;
  NodeOptions options_;
  std::string op_, raw_hash_, contract_, replayed_id_;
  json replayed_;
  std::vector<std::string> addresses_;
};

TEST_F(DamagedRecords, EachKindRefusesTheStartOrAnswersAsBefore) {
  std::vector<std::pair<std::string, json>> before;
  {
    NodeProcess node(options_);
    ASSERT_TRUE(node.wait_for_health(60s)) << node.stderr_text();
    ASSERT_NO_FATAL_FAILURE(write_every_kind(node));
    before = reads(node);
    node.kill();
  }
  const Entries entries = read_entries(data_);
  std::set<std::string> present;
  for (const auto& [key, _] : entries) present.insert(kind_of(key));
  for (const auto& kind : kKinds) {
    if (kind.planted) continue;
    EXPECT_EQ(present.count(kind.prefix), 1u) << "no record of kind " << kind.prefix;
  }

  for (const auto& kind : kKinds) {
    if (!kind.planted && !present.count(kind.prefix)) continue;
    SCOPED_TRACE(kind.prefix);
    ztest::TempDir copy;
    const fs::path data = copy.path() / "data";
    fs::create_directories(data);
    for (const char* file : {"node_key", "genesis.lock"}) fs::copy_file(data_ / file, data / file);
    Entries copied = entries;
    if (kind.planted) copied.insert(std::upper_bound(copied.begin(), copied.end(), Entries::value_type{kind.planted, ""}),
                                    {kind.planted, ""});
    const fs::path table = write_isolating(data, copied, kind.prefix);
    ASSERT_FALSE(table.empty()) << "no table file of its own";
    // Inside the first data block; for the guards, which are read one at a
    // time, inside the block that holds the guard of the transfer sent again.
    std::streamoff at = 10;
    if (std::string(kind.prefix) == "state:txid:") {
      const auto found = offset_in(table, replayed_id_.substr(replayed_id_.size() - 32));
      ASSERT_NE(found, std::string::npos) << "the guard of " << replayed_id_ << " is not written whole";
      at = static_cast<std::streamoff>(found);
    }
    flip_byte(table, at);

    NodeOptions options = options_;
    options.data_dir = data;
    NodeProcess node(options);
    if (kind.read_at_opening) {
      EXPECT_EQ(node.wait_exit(60s), 1) << node.stderr_text();
      const std::string err = node.stderr_text();
      EXPECT_TRUE(names_damage_of(err, kind.prefix)) << err;
      EXPECT_TRUE(names_the_ways_to_recover(err)) << err;
      EXPECT_EQ(err.find("[STARTUP] node fully ready"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(node.wait_for_health(60s)) << node.stderr_text();
    const auto after = reads(node);
    ASSERT_EQ(after.size(), before.size());
    int met = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (after[i].second == before[i].second) continue;
      EXPECT_TRUE(damaged_answer(after[i].second, kind.prefix))
          << before[i].first << "\nbefore: " << before[i].second << "\nafter: " << after[i].second;
      ++met;
    }
    EXPECT_GT(met, 0) << "no read reached the damaged records";
    EXPECT_TRUE(names_damage_of(node.stderr_text(), kind.prefix)) << node.stderr_text();
  }
}

// Signed native transfers from one key, as a wallet sends them.
class Payer {
 public:
  explicit Payer(const std::string& secret) {
    const auto bytes = ztypes::hex_decode(secret).value();
    std::copy(bytes.begin(), bytes.end(), secret_.begin());
    address_ = ztypes::native_address_text(
        ztypes::public_key_to_address(ztypes::key_pair_from_secret(secret_).value().public_key));
  }
  const std::string& address() const { return address_; }

  // The submit_transaction params of a transfer of 1000 units to an address of its own.
  std::string transfer(std::uint64_t nonce) const {
    ztx::ZTx tx{address_, fmt::format("zPub{:040x}", 0xf00000 + nonce), 1000, 1000, nonce, "", {}};
    std::array<std::uint8_t, 32> entropy{};
    for (int b = 0; b < 8; ++b) entropy[b] = static_cast<std::uint8_t>(nonce >> (8 * b));
    tx.signature = ztypes::sign_message(ztx::signing_bytes(tx), secret_, entropy).value();
    std::string params;
    ztx::tx_to_json(tx, params);
    return params;
  }

 private:
  ztypes::SecretKey32 secret_{};
  std::string address_;
};

NodeOptions testnet_options(const fs::path& data, std::map<std::string, std::string> hooks = {}) {
  NodeOptions options;
  options.data_dir = data;
  options.env = {{"NETWORK", "testnet"}, {"ZANVO_TEST_INITIAL_WAIT_MS", "999999999"}};
  options.env.merge(hooks);
  return options;
}

// A data directory of 120 blocks whose blocks from index `first` on begin a
// table that holds every key after them and lies at level 1, where level 0
// is compacted into; its first data block (blocks `first` to about
// `first` + 6) is damaged.
struct DamagedTable {
  fs::path data;
  std::string table;  // its file name
  std::string named;  // how a refusal names it
};
DamagedTable damaged_from_block(const fs::path& dir, int first_block) {
  const fs::path written = dir / "written";
  DamagedTable damaged{dir / "data", "", ""};
  const std::string command = fmt::format("{} {} zPub00000000000000000000000000000000000000cc 120 >/dev/null",
                                          DAMAGE_CHAIN_WRITER, written.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::string first = fmt::format("block:{:020}", first_block);
  std::vector<Entries> parts(2);
  for (auto& entry : read_entries(written)) parts[entry.first < first ? 0 : 1].push_back(std::move(entry));
  fs::create_directories(damaged.data);
  fs::copy_file(written / "genesis.lock", damaged.data / "genesis.lock");
  for (const auto& file : write_tables(damaged.data, parts, /*level_one=*/true))
    if (file.smallestkey == first) {
      damaged.table = fs::path(file.name).filename().string();
      damaged.named = "The store is damaged: the table " + damaged.table + " (the records from " + first + " to " +
                      file.largestkey + ") cannot be read";
    }
  EXPECT_FALSE(damaged.table.empty());
  if (!damaged.table.empty()) flip_byte(damaged.data / damaged.table, 10);
  return damaged;
}

// The damaged table holds the blocks from index 49 on, all below the window
// of 20 held in memory: no read at start reaches it. The memtable is small,
// so a few hundred transfers bring a compaction that reads the table.
TEST(DamagedTableBelowTheWindow, ACompactionStopsWritesNamingTheTableAndSoDoesTheNextStart) {
  ztest::TempDir dir;
  const DamagedTable damaged = damaged_from_block(dir.path(), 49);
  ASSERT_FALSE(damaged.table.empty());
  const fs::path& data = damaged.data;
  const std::string& named = damaged.named;

  const NodeOptions options =
      testnet_options(data, {{"ZANVO_TEST_BLOCK_WINDOW", "20"}, {"ZANVO_TEST_STORE_BUFFER_KB", "64"}});
  const Payer payer(kSecretA);
  std::uint64_t nonce = 0;
  std::vector<std::string> confirmed;
  // Transfers until one is refused (bounded); the refusal. One queued before
  // the damage stopped writes has an unknown outcome: never stored, never
  // acknowledged.
  const auto transfer_until_refused = [&](const NodeProcess& node) -> std::string {
    for (int i = 0; i < 4000; ++i) {
      const json answer = rpc(node, "submit_transaction", json::parse(payer.transfer(++nonce)));
      if (answer.dump().find("Outcome unknown") != std::string::npos) continue;
      if (!answer.contains("result") || answer["result"].value("status", "") != "confirmed") return answer.dump();
      confirmed.push_back(answer["result"].value("transaction_id", ""));
    }
    return "";
  };
  const auto writes_refused = [](const NodeProcess& node) {
    const auto health = node.get("/health");
    const auto header = health.headers.find("x-zanvo-writes");
    return health.body == "OK" && header != health.headers.end() && header->second == "refused";
  };
  {
    NodeProcess node(options);
    ASSERT_TRUE(node.wait_for_health(60s)) << node.stderr_text();
    const auto granted = node.post("/api/faucet", json{{"address", payer.address()}}.dump());
    ASSERT_EQ(ztest::answer_json(granted.body)["success"], true) << granted.body;
    const json funded = rpc(node, "get_account_balance", {{"address", payer.address()}});
    const std::string refusal = transfer_until_refused(node);
    ASSERT_FALSE(refusal.empty()) << "no compaction reached the damaged table";
    EXPECT_GT(confirmed.size(), 0u);
    EXPECT_NE(refusal.find(named), std::string::npos) << refusal;
    EXPECT_TRUE(writes_refused(node));
    // Past the time a store reopened after a failed write would have been
    // reopened, and compacted into the same table again.
    std::this_thread::sleep_for(2s);
    EXPECT_NE(transfer_until_refused(node).find(named), std::string::npos);
    // Reads go on: the account, the tip, a block held in memory and one read from the store.
    EXPECT_TRUE(rpc(node, "get_account_balance", {{"address", payer.address()}})["result"].is_object());
    EXPECT_NE(rpc(node, "get_account_balance", {{"address", payer.address()}}), funded) << "no transfer was paid";
    const json latest = rpc(node, "get_latest_block", json::array());
    EXPECT_GE(latest["result"].value("height", 0), 120) << latest;
    for (int height : {110, 70}) EXPECT_EQ(rpc(node, "get_full_block", {{"height", height}})["result"]["height"], height);
    const std::string err = node.stderr_text();
    EXPECT_EQ(err.find("Store reopen"), std::string::npos) << err;
    EXPECT_NE(err.find("🛑 " + named), std::string::npos) << err;
    EXPECT_TRUE(names_the_ways_to_recover(err)) << err;
    node.kill();
  }
  // Nothing answered as done is lost, the damaged table aside.
  {
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::OpenForReadOnly(rocksdb::Options(), data.string(), &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    for (const auto& id : confirmed) {
      std::string value;
      EXPECT_TRUE(db->Get(rocksdb::ReadOptions(), "state:tx:" + id, &value).ok()) << id;
    }
  }
  // Level 0 still holds what the failed compactions left: one starts with
  // the node, and meets the table while it opens or at its first writes.
  NodeProcess node(options);
  std::string refusal;
  if (node.wait_for_health(60s)) refusal = transfer_until_refused(node);
  else EXPECT_EQ(node.wait_exit(), 1);
  const std::string said = refusal + node.stderr_text();
  EXPECT_NE(said.find(named), std::string::npos) << said;
  EXPECT_TRUE(names_the_ways_to_recover(node.stderr_text())) << said;
  EXPECT_EQ(said.find("the records under"), std::string::npos) << said;
}

// The same table, with the store's compactions run between its writes: the
// write the damage stops is a transfer's whose answer waits for its sync.
// Before a restart, every read of that transfer agrees with what the node
// holds after kill -9 and a start on the mended table: its block is not
// there, nor are its coins, and a lookup says its outcome is unknown, not
// that it was processed. It can be sent again once the store is restored,
// and then counts once. The damage is logged once however many writes are
// refused, and no answer names a file of the server.
TEST(DamagedTableBelowTheWindow, ATransferInFlightReadsBeforeARestartAsItDoesAfterIt) {
  ztest::TempDir dir;
  const DamagedTable damaged = damaged_from_block(dir.path(), 49);
  ASSERT_FALSE(damaged.table.empty());
  const NodeOptions options = testnet_options(
      damaged.data,
      {{"ZANVO_TEST_BLOCK_WINDOW", "20"}, {"ZANVO_TEST_STORE_BUFFER_KB", "64"}, {"ZANVO_TEST_STORE_SETTLE", "1"}});
  const Payer payer(kSecretA);
  const auto submit = [](const NodeProcess& node, const std::string& params) {
    return ztest::answer_json(node.post("/jsonrpc", ztest::rpc_request("submit_transaction", params)).body);
  };
  const auto receiver_of = [](std::uint64_t nonce) { return fmt::format("zPub{:040x}", 0xf00000 + nonce); };
  // Every read of the transfer and of what it would have changed.
  const auto reads = [&](const NodeProcess& node, std::uint64_t nonce) {
    return std::vector<json>{rpc(node, "get_latest_block", json::array()),
                             rpc(node, "get_account_balance", {{"address", payer.address()}}),
                             rpc(node, "get_account_balance", {{"address", receiver_of(nonce)}})};
  };
  std::vector<std::string> answers;  // every answer a client got
  std::string in_flight, id;
  std::uint64_t nonce = 0;
  std::vector<json> before;
  {
    NodeProcess node(options);
    ASSERT_TRUE(node.wait_for_health(60s)) << node.stderr_text();
    const auto granted = node.post("/api/faucet", json{{"address", payer.address()}}.dump());
    ASSERT_EQ(ztest::answer_json(granted.body)["success"], true) << granted.body;
    for (int i = 0; i < 4000 && id.empty(); ++i) {
      const std::string params = payer.transfer(++nonce);
      const json answer = submit(node, params);
      answers.push_back(answer.dump());
      if (answer.contains("result") && answer["result"].value("status", "") == "confirmed") continue;
      ASSERT_EQ(answer.value("/error/data/status"_json_pointer, std::string()), "unknown") << answer;
      in_flight = params;
      id = answer["error"]["data"].value("transaction_id", "");
    }
    ASSERT_FALSE(id.empty()) << "no compaction reached the damaged table";

    const json lookup = rpc(node, "get_transaction_details", {{"transaction_id", id}});
    answers.push_back(lookup.dump());
    EXPECT_EQ(lookup.value("/error/message"_json_pointer, std::string()).rfind("Outcome unknown", 0), 0u) << lookup;
    before = reads(node, nonce);
    for (const auto& read : before) answers.push_back(read.dump());
    const json again = submit(node, in_flight);
    answers.push_back(again.dump());
    EXPECT_NE(again.dump().find(damaged.named), std::string::npos) << again;
    for (int i = 0; i < 30; ++i) {
      const json refused = submit(node, payer.transfer(nonce + 1 + i));
      answers.push_back(refused.dump());
      EXPECT_NE(refused.dump().find(damaged.named), std::string::npos) << refused;
    }
    EXPECT_EQ(reads(node, nonce), before);
    const std::string err = node.stderr_text();
    std::istringstream lines(err);
    int damage_lines = 0;
    for (std::string line; std::getline(lines, line);) damage_lines += line.find("The store is damaged") != line.npos;
    EXPECT_EQ(damage_lines, 1) << err;
    EXPECT_TRUE(names_the_ways_to_recover(err)) << err;
    EXPECT_NE(err.find("were never stored: taken back out of memory"), std::string::npos) << err;
    // The one transfer in flight, whose lookup says its outcome is unknown.
    EXPECT_NE(err.find("(1 ids) answer that their outcome is unknown"), std::string::npos) << err;
    node.kill();
  }
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.find(dir.path().string()), std::string::npos) << answer;
    EXPECT_EQ(answer.find(".sst offset"), std::string::npos) << answer;
  }

  flip_byte(damaged.data / damaged.table, 10);  // the table restored
  NodeProcess node(options);
  ASSERT_TRUE(node.wait_for_health(60s)) << node.stderr_text();
  EXPECT_EQ(rpc(node, "get_transaction_details", {{"transaction_id", id}}).value("/error/message"_json_pointer, std::string()),
            "Transaction not found");
  EXPECT_EQ(reads(node, nonce), before);
  const json sent = submit(node, in_flight);
  EXPECT_EQ(sent.value("/result/status"_json_pointer, std::string()), "confirmed") << sent;
  EXPECT_EQ(rpc(node, "get_transaction_details", {{"transaction_id", id}}).value("/result/id"_json_pointer, std::string()), id);
  EXPECT_EQ(submit(node, in_flight).value("/error/message"_json_pointer, std::string()), "Transaction already processed");
}

// The same table under a node that produces blocks on its own every few
// seconds, for a validator whose key the test holds. Once a compaction meets
// the damage, no way of sealing a block gets through: production's own, a
// mine_block call, a transfer; each is refused with the damage, and what the
// reads show (the tip, the validator's balance) stays put and is what a
// start on the mended table shows.
TEST(DamagedTableBelowTheWindow, AProducingNodeSealsNothingOnceWritesStop) {
  ztest::TempDir dir;
  const DamagedTable damaged = damaged_from_block(dir.path(), 49);
  ASSERT_FALSE(damaged.table.empty());
  const std::string validator = signer("address " + kOpSecret);
  ztest::ValidatorConfig how;
  how.network = "Testnet";
  how.block_time = 1;
  ztest::NodeOptions options = ztest::validator_node_options(dir.path(), validator, kOpSecret, how);
  ASSERT_EQ(*options.data_dir, damaged.data);
  options.env = {{"NETWORK", "testnet"},
                 {"ZANVO_TEST_INITIAL_WAIT_MS", "0"},
                 {"ZANVO_TEST_BLOCK_WINDOW", "20"},
                 {"ZANVO_TEST_STORE_BUFFER_KB", "64"}};
  const Payer payer(kSecretA);
  const auto tip = [](const NodeProcess& node) {
    return rpc(node, "get_latest_block", json::array())["result"].value("height", std::uint64_t{0});
  };
  const auto reads = [&](const NodeProcess& node) {
    return std::vector<json>{rpc(node, "get_latest_block", json::array()),
                             rpc(node, "get_account_balance", {{"address", validator}})};
  };
  std::vector<json> before;
  {
    NodeProcess node(options);
    ASSERT_TRUE(node.wait_for_health(60s)) << node.stderr_text();
    // Production runs: a heartbeat block comes on its own.
    const std::uint64_t first = tip(node);
    ASSERT_TRUE(ztest::eventually([&] { return tip(node) > first; }, 60s)) << node.stderr_text();
    const auto granted = node.post("/api/faucet", json{{"address", payer.address()}}.dump());
    ASSERT_EQ(ztest::answer_json(granted.body)["success"], true) << granted.body;
    std::string refusal;
    for (std::uint64_t nonce = 1; nonce <= 4000 && refusal.empty(); ++nonce) {
      const json answer = rpc(node, "submit_transaction", json::parse(payer.transfer(nonce)));
      if (answer.dump().find("Outcome unknown") != std::string::npos) continue;
      if (!answer.contains("result") || answer["result"].value("status", "") != "confirmed") refusal = answer.dump();
    }
    ASSERT_FALSE(refusal.empty()) << "no compaction reached the damaged table";
    ASSERT_NE(refusal.find(damaged.named), std::string::npos) << refusal;

    before = reads(node);
    const json mined = ztest::rpc_try(node, "mine_block", ztest::signed_mine_block(validator, kOpSecret));
    EXPECT_FALSE(mined.contains("result")) << mined;
    EXPECT_NE(mined.dump().find(damaged.named), std::string::npos) << mined;
    // Several of production's turns (one every 3 s) pass: none seals a block.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(reads(node), before) << node.stderr_text();
      std::this_thread::sleep_for(500ms);
    }
    const std::string err = node.stderr_text();
    EXPECT_EQ(err.find("Auto-mine"), std::string::npos) << err;
    EXPECT_EQ(err.find("Failed to store"), std::string::npos) << err;
    node.kill();
  }
  flip_byte(damaged.data / damaged.table, 10);  // the table restored
  options.env["ZANVO_TEST_INITIAL_WAIT_MS"] = "999999999";
  NodeProcess node(options);
  ASSERT_TRUE(node.wait_for_health(60s)) << node.stderr_text();
  EXPECT_EQ(reads(node), before);
}

// The blocks the window holds (from index 100 on) begin the damaged table,
// and level 0 holds enough files to be compacted into it as soon as the
// store opens. The compaction meets the damage before the chain opens: the
// start is refused naming that table and the way to recover, not the
// records the opening then failed to read because of it.
TEST(DamagedTableInTheWindow, AStartDuringWhichACompactionMeetsItNamesTheTable) {
  ztest::TempDir dir;
  const DamagedTable damaged = damaged_from_block(dir.path(), 100);
  ASSERT_FALSE(damaged.table.empty());
  {
    flip_byte(damaged.data / damaged.table, 10);  // whole while level 0 is filled
    rocksdb::Options options;
    options.disable_auto_compactions = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(options, damaged.data.string(), &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    const std::string key = "block:00000000000000000100";
    std::string value;
    ASSERT_TRUE(db->Get(rocksdb::ReadOptions(), key, &value).ok());
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), key, value).ok());
      ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
    }
    ASSERT_TRUE(db->Close().ok());
    flip_byte(damaged.data / damaged.table, 10);
  }
  NodeProcess node(testnet_options(damaged.data, {{"ZANVO_TEST_BLOCK_WINDOW", "20"}, {"ZANVO_TEST_STORE_SETTLE", "1"}}));
  EXPECT_EQ(node.wait_exit(60s), 1) << node.stderr_text();
  const std::string err = node.stderr_text();
  EXPECT_NE(err.find(damaged.named), std::string::npos) << err;
  EXPECT_TRUE(names_the_ways_to_recover(err)) << err;
  EXPECT_EQ(err.find("the records under"), std::string::npos) << err;
}

// Replay guards lost, as a partial restore leaves them: one transfer's,
// then all. Each old transfer sent again is refused, its balances untouched.
TEST(LostReplayGuards, NoOldTransferIsPaidAgain) {
  ztest::TempDir dir;
  const fs::path data = dir.path() / "data";
  const NodeOptions options = testnet_options(data);
  const Payer payer(kSecretA);
  std::vector<std::string> sent, ids;
  {
    NodeProcess node(options);
    ASSERT_TRUE(node.wait_for_health(60s)) << node.stderr_text();
    const auto granted = node.post("/api/faucet", json{{"address", payer.address()}}.dump());
    ASSERT_EQ(ztest::answer_json(granted.body)["success"], true) << granted.body;
    for (std::uint64_t nonce = 1; nonce <= 3; ++nonce) {
      sent.push_back(payer.transfer(nonce));
      const json paid = rpc(node, "submit_transaction", json::parse(sent.back()));
      ASSERT_EQ(paid["result"]["status"], "confirmed") << paid;
      ids.push_back(paid["result"]["transaction_id"]);
    }
    node.kill();
  }
  struct Case {
    const char* name;
    std::size_t lost;  // the guards of the first `lost` transfers
  } cases[] = {{"one guard lost", 1}, {"every guard lost", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      rocksdb::DB* raw = nullptr;
      ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), data.string(), &raw).ok());
      std::unique_ptr<rocksdb::DB> db(raw);
      for (std::size_t i = 0; i < c.lost; ++i) ASSERT_TRUE(db->Delete(rocksdb::WriteOptions(), "state:txid:" + ids[i]).ok());
      ASSERT_TRUE(db->Close().ok());
    }
    NodeProcess node(options);
    ASSERT_TRUE(node.wait_for_health(60s)) << node.stderr_text();
    const json before = rpc(node, "get_account_balance", {{"address", payer.address()}});
    for (std::size_t i = 0; i < c.lost; ++i) {
      const json again = rpc(node, "submit_transaction", json::parse(sent[i]));
      EXPECT_EQ(again.value("/error/message"_json_pointer, std::string("paid again")), "Transaction already processed")
          << again;
    }
    EXPECT_EQ(rpc(node, "get_account_balance", {{"address", payer.address()}}), before);
    node.kill();
  }
}

}  // namespace
