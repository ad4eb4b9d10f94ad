// The node-level answers, pages and API document against the real program on
// loopback: a fresh chain, a producing node, the page folder, the viewer.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/node_process.hpp"
#include "support/prerequisite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ztest::NodeProcess;

// Expected hash of the genesis block and, below, the id of its one transaction. They are pinned,
// so a change in how the node builds either one shows as a failure.
constexpr const char* G = "zTx652990b4e20e77e7c8945e8b936776a98a90de2990f956942f38e3eb52bc5293";
constexpr const char* T = "zTxf802505dea4a45c4051c7a6cda3a9cb9d8c8f035e215d9469f9cd67051f523b2";

// One HTTP answer. The status stays 0 when the transfer fails, so a check for 200 also catches a
// node that did not answer.
struct Reply {
  long status = 0;
  std::string body;
  std::string headers;  // raw header block, lower-cased names
};

// libcurl may hand over a body in several pieces, not zero-terminated, hence the append by length.
// Returning a number other than the bytes offered would make libcurl abort the transfer. The body
// and the header block both go through here, each into its own string.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A request with chosen headers (libcurl sends no Accept when given "Accept:").
Reply request(const std::string& url, const std::vector<std::string>& headers, bool head = false) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  // Each call copies the string and returns the head of the list. Equal names are not merged, so
  // two Accept entries go out as two header lines.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // The star switches off a proxy named in the environment, so the request goes straight to
  // loopback.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOBODY, head ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // The header list must outlive the transfer, as libcurl keeps only the pointer, so it is freed
  // after this line.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // Values are lowered along with the names, so a text searched for in the headers must be in
  // lower case.
  for (auto& c : reply.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return reply;
}

// Builds an id in the node's form: zTx and the 64 hex digits of a SHA3-256 digest. A separate
// library keeps the expected fingerprint independent of the node's own hashing.
std::string sha3_id(const std::string& text) {  // OpenSSL's SHA3, not the node's
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha3_256(), nullptr);
  std::string id = "zTx";
  for (unsigned i = 0; i < len; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    id += hex;
  }
  return id;
}

// Puts the pinned values into an expected answer wherever G or T stands alone in quotes:
// "hash":"G" becomes "hash":"zTx6529...". A mark is three characters long, so at + 1 is the letter
// and the quotes stay. The search can resume at the same place because the opening quote is now
// followed by z.
std::string with(std::string text) {
  for (const auto& [mark, value] : {std::pair{"\"G\"", G}, std::pair{"\"T\"", T}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at + 1, 1, value);
    }
  }
  return text;
}

// A node whose block production waits far longer than the test: its chain
// stays at genesis while the default validator is registered.
NodeProcess fresh_node(std::map<std::string, std::string> env = {}) {
  // emplace leaves a value the caller has already set. 600000 ms is ten minutes.
  env.emplace("ZANVO_TEST_INITIAL_WAIT_MS", "600000");
  ztest::NodeOptions options;
  options.env = std::move(env);
  return NodeProcess(std::move(options));
}

// A node started with a configuration file (and the data folder it names).
NodeProcess configured_node(const fs::path& config, const fs::path& data_dir,
                            std::map<std::string, std::string> env = {}) {
  ztest::NodeOptions options;
  options.args = {"-c", config.string()};
  options.env = std::move(env);
  options.data_dir = data_dir;
  return NodeProcess(std::move(options));
}

// The exit code of a shell command, or nothing when the shell could not be started or was ended by
// a signal. Nothing never equals 0, so callers can compare with 0 directly. WEXITSTATUS has a
// meaning only after WIFEXITED says so.
std::optional<int> run(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// Resolves the two packages without loading them, from the source folder, because node given -e
// looks for node_modules upward from the current directory.
bool have_node_tools() {
  return run("cd " ZANVO_SOURCE_DIR " && node -e \"require.resolve('playwright-core'); "
             "require.resolve('@apidevtools/swagger-parser')\" >/dev/null 2>&1") == 0;
}

TEST(FreshNode, ChainReadAnswersAreExact) {
  auto node = fresh_node();
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  // The default validator is listed under the address in the node's key file: 44 characters of id
  // and a colon come first, then the 42 of the address.
  const std::string evm = ztest::read_file(node.data_dir() / "node_key").substr(45, 42);
  ASSERT_EQ(evm.substr(0, 2), "0x");
  // Bodies are compared byte for byte, so key order and the choice between string and number count
  // too. Amounts are strings in the smallest unit, 10^18 to a coin, with whole coins as numbers
  // beside some of them: a supply of 10^27 units is 1000000000 coins.
  const std::pair<const char*, std::string> table[] = {
      {"/get_dynamic_rate",
       R"({"amm_eur_reserve":100001000010,"amm_zanvo_reserve":999990000,"price_eur":"0.00000100","symbol":"ZANVO/EUR"})"},
      {"/get_latest_block",
       with(R"({"hash":"G","height":0,"previous_hash":"genesis","stake_proof":"","timestamp":"2026-03-02T18:00:00+00:00","transactions":1,"validator":""})")},
      {"/get_genesis_info",
       with(R"({"chain_id":1383295057,"chain_id_hex":"0x52736851","genesis_address":"zPub0000000000000000000000000000000000000001","genesis_hash":"G","network":"mainnet","total_supply":"1000000000000000000000000000"})")},
      {"/get_total_supply",
       R"({"circulating_supply":"1000000000000000000000000000","symbol":"ZANVO","total_supply":"1000000000000000000000000000","total_supply_zanvo":1000000000})"},
      {"/get_vesting_info",
       R"({"beneficiary":"zPub0000000000000000000000000000000000000003","claimed_amount":"0","remaining":"100000000000000000000000000","total_amount":"100000000000000000000000000","total_months":24,"unlock_day":8})"},
      {"/get_staking_info",
       R"({"entries":[{"amount":"100000000000000000000000000","staker":"zPub0000000000000000000000000000000000000003"}],"stakers":1,"total_staked":"100000000000000000000000000","total_staked_zanvo":100000000})"},
      {"/chain/info",
       with(R"({"accounts":2,"chain_id":1383295057,"chain_name":"Zanvo Network","circulating_supply":"1000000000000000000000000000","consensus":"ZSSP","evm_compatible":true,"genesis_hash":"G","height":0,"price_eur":"0.00000100 EUR/ZANVO","symbol":"ZANVO","total_staked":"100000000000000000000000000","total_supply":"1000000000000000000000000000","total_transactions":1,"validators":1,"version":"2.0.0"})")},
      {"/validators",
       R"({"total_validators":1,"validators":[{"active":true,"address":")" + evm +
           R"(","stake":"10000000000000000000000"}]})"},
      {"/transactions",
       with(R"({"total_transactions":1,"transactions":[{"amount":"100000000000000000000000000","block_height":0,"fee":"0","nonce":1,"receiver":"zPub0000000000000000000000000000000000000002","receiver_evm":"0x0000000000000000000000000000000000000002","sender":"zPub0000000000000000000000000000000000000001","sender_evm":"0x0000000000000000000000000000000000000001","timestamp":"2026-03-02T18:00:00+00:00","tx_id":"T"}]})")},
      {"/blocks",
       with(R"({"blocks":[{"hash":"G","height":0,"previous_hash":"genesis","stake_proof":"","timestamp":"2026-03-02T18:00:00+00:00","transactions":[{"amount":"100000000000000000000000000","fee":"0","nonce":1,"receiver":"zPub0000000000000000000000000000000000000002","sender":"zPub0000000000000000000000000000000000000001","tx_id":"T"}],"transactions_count":1,"validator":""}],"total_blocks":1})")},
  };
  for (const auto& [path, expected] : table) {
    const auto r = request(node.base_url() + path, {});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_NE(r.headers.find("content-type: application/json\r\n"), std::string::npos) << path;
    EXPECT_EQ(r.body, expected) << path;
  }
  // Twin routes answer the same bytes.
  EXPECT_EQ(request(node.base_url() + "/chain/info", {}).body, request(node.base_url() + "/get_chain_info", {}).body);
  EXPECT_EQ(request(node.base_url() + "/validators", {}).body,
            request(node.base_url() + "/get_validator_set", {}).body);
  // A query string the route does not know changes nothing.
  EXPECT_EQ(request(node.base_url() + "/get_total_supply?anything=1", {}).body,
            request(node.base_url() + "/get_total_supply", {}).body);
}

TEST(FreshNode, IdentityCarriesTheGenesisAndItsFingerprint) {
  auto node = fresh_node();
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const auto identity = json::parse(request(node.base_url() + "/node_identity", {}).body);
  EXPECT_EQ(identity["genesis_hash"], G);
  EXPECT_EQ(identity["latest_block_hash"], G);
  // chain_height counts blocks, so it is 1 while the genesis block's own height is 0.
  EXPECT_EQ(identity["chain_height"], 1);
  EXPECT_EQ(identity["chain_id"], 1383295057);
  EXPECT_EQ(identity["chain_id_hex"], "0x52736851");
  EXPECT_EQ(identity["node_role"], "primary");
  EXPECT_EQ(identity["version"], "3.2.1");
  // dump writes the keys in sorted order, so this comparison also fails on an added or missing
  // flag.
  EXPECT_EQ(identity["security"].dump(), R"({"fork_guard":true,"genesis_locked":true,"quarantine_active":true})");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::llabs(identity["fingerprint_timestamp"].get<long long>() - now), 5);
  // The fingerprint covers five fields joined by colons: genesis hash, 1, latest hash, 1383295057
  // and the timestamp. The timestamp is taken from the answer since the test cannot predict it;
  // the check above keeps it within five seconds of the clock.
  const std::string text = identity["genesis_hash"].get<std::string>() + ":" +
                           std::to_string(identity["chain_height"].get<std::uint64_t>()) + ":" +
                           identity["latest_block_hash"].get<std::string>() + ":" +
                           std::to_string(identity["chain_id"].get<std::uint64_t>()) + ":" +
                           std::to_string(identity["fingerprint_timestamp"].get<long long>());
  EXPECT_EQ(identity["fingerprint"], sha3_id(text));
  // The same genesis everywhere.
  EXPECT_EQ(json::parse(request(node.base_url() + "/get_genesis_info", {}).body)["genesis_hash"], G);
  EXPECT_EQ(json::parse(request(node.base_url() + "/chain/info", {}).body)["genesis_hash"], G);
  EXPECT_NE(node.stdout_text().find(std::string("🌐 Genesis hash: ") + G), std::string::npos);

  // The role it reports is the one it acts on: a node that joins another is
  // a relay, and one whose PRIMARY_NODE_URL names itself (a fleet's shared
  // setting) is the primary.
  auto relay = fresh_node({{"PRIMARY_NODE_URL", node.base_url()}});
  ASSERT_TRUE(relay.wait_for_health()) << relay.stderr_text();
  EXPECT_EQ(json::parse(request(relay.base_url() + "/node_identity", {}).body)["node_role"], "relay");
  // The port has to be known before the start, as it goes into the node's own URL. That URL uses
  // the name localhost and a closing slash, and must still be recognised as the node itself.
  const std::string port = std::to_string(ztest::free_port());
  auto itself = fresh_node({{"PORT", port}, {"PRIMARY_NODE_URL", "http://localhost:" + port + "/"}});
  ASSERT_TRUE(itself.wait_for_health()) << itself.stderr_text();
  EXPECT_EQ(json::parse(request(itself.base_url() + "/node_identity", {}).body)["node_role"], "primary");
}

TEST(FreshNode, AcceptChoosesBetweenStartPageAndJson) {
  auto node = fresh_node();
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const std::string root_json =
      R"({"chain_id":"0x52736851","chain_id_decimal":1383295057,"jsonrpc":"/jsonrpc","landing":"/index.html","name":"Zanvo Network Chain","status":"running","version":"3.2.1"})";
  // The page is read from the node and not pinned, so the cases below compare two answers of one
  // run. The DOCTYPE check stops an empty or failed answer from serving as the expected page.
  const std::string start_page = request(node.base_url() + "/index.html", {}).body;
  ASSERT_NE(start_page.find("<!DOCTYPE html>"), std::string::npos);
  // Only the first case gets the page. JSON is the answer for a wildcard, no Accept header at all,
  // text/html in capitals, a value with bytes outside ASCII, and two Accept lines of which the
  // first names JSON.
  const struct {
    std::vector<std::string> headers;
    bool page;
  } cases[] = {
      {{"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}, true},
      {{"Accept: application/json"}, false},
      {{"Accept: */*"}, false},
      {{"Accept:"}, false},
      {{"Accept: TEXT/HTML"}, false},
      {{"Accept: text/html, caf\xc3\xa9"}, false},
      {{"Accept: application/json", "Accept: text/html"}, false},
  };
  for (const auto& c : cases) {
    const auto r = request(node.base_url() + "/", c.headers);
    EXPECT_EQ(r.status, 200) << c.headers[0];
    if (c.page) {
      EXPECT_EQ(r.body, start_page);
      EXPECT_NE(r.headers.find("content-type: text/html; charset=utf-8"), std::string::npos);
      EXPECT_NE(r.headers.find("pragma: no-cache"), std::string::npos);
    } else {
      EXPECT_EQ(r.body, root_json) << c.headers[0];
      EXPECT_NE(r.headers.find("content-type: application/json"), std::string::npos);
    }
  }
}

TEST(TestnetNode, ChainIdAndNetworkLabel) {
  // The testnet id is one above the mainnet id: 0x52736852 is 1383295058. The root answer gives it
  // as hex text with the decimal beside it, /get_genesis_info as a number. The genesis hash is the
  // same on both networks, so it cannot tell them apart.
  auto node = fresh_node({{"NETWORK", "testnet"}});
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const auto root = json::parse(request(node.base_url() + "/", {"Accept: application/json"}).body);
  EXPECT_EQ(root["chain_id"], "0x52736852");
  EXPECT_EQ(root["chain_id_decimal"], 1383295058);
  const auto genesis = json::parse(request(node.base_url() + "/get_genesis_info", {}).body);
  EXPECT_EQ(genesis["chain_id"], 1383295058);
  EXPECT_EQ(genesis["network"], "testnet");
  EXPECT_EQ(genesis["genesis_hash"], G);
}

// Writes a configuration whose block_time is in seconds. Only with validator set does it name a
// validator and a stake; the restart test uses the shorter form for a node that should add no
// block.
std::string node_config(const fs::path& data_dir, std::uint64_t block_time, bool validator) {
  std::string text = "network = \"mainnet\"\ngenesis_block = \"g\"\nseed_nodes = []\np2p_port = 0\napi_port = 1\n"
                     "consensus = \"ZSSP\"\nmin_stake = 100\nblock_time = " + std::to_string(block_time) +
                     "\ndata_dir = \"" + data_dir.string() + "\"\nevm_enabled = true\n";
  if (validator) text += "validator_address = \"0x1234567890abcdef1234567890abcdef12345678\"\ninitial_stake = 10000\n";
  return text;
}

TEST(ProducingNode, ListingsShowNewestFirst) {
  ztest::TempDir dir;
  const fs::path config = dir.path() / "node.toml";
  std::ofstream(config) << node_config(dir.path() / "data", 0, true);
  auto node = configured_node(config, dir.path() / "data", {{"ZANVO_TEST_INITIAL_WAIT_MS", "200"}});
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  json latest;
  // The sleep sits in the loop's step, so the first question is asked at once and a break skips
  // the wait. At the deadline the loop just ends, and the assertion after it reports the last
  // answer.
  for (auto deadline = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(300ms)) {
    latest = json::parse(request(node.base_url() + "/get_latest_block", {}).body);
    if (latest.value("height", 0) >= 3) break;
  }
  ASSERT_GE(latest.value("height", 0), 3) << latest.dump() << node.stdout_text();

  const auto blocks = json::parse(request(node.base_url() + "/blocks", {}).body);
  const auto& listed = blocks["blocks"];
  ASSERT_GE(listed.size(), 4u);
  EXPECT_EQ(blocks["total_blocks"].get<std::uint64_t>(), listed.size());
  const auto newest = listed[0]["height"].get<std::uint64_t>();
  // The node keeps producing between requests, so a later answer may be ahead of an earlier one
  // but not behind it; comparisons across answers are bounds for that reason.
  EXPECT_GE(newest, latest["height"].get<std::uint64_t>());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // With newest at 3 the heights must run 3, 2, 1, 0, without a gap.
    EXPECT_EQ(listed[i]["height"], newest - i);
    EXPECT_EQ(listed[i]["transactions_count"], listed[i]["transactions"].size());
    if (i + 1 < listed.size()) {
      EXPECT_EQ(listed[i]["previous_hash"], listed[i + 1]["hash"]);
    }
  }
  EXPECT_EQ(listed.back()["hash"], G);
  EXPECT_TRUE(listed[0]["validator"].get<std::string>().starts_with("0x")) << listed[0].dump();
  // The hashes are comparable only when no block was added between the two requests.
  if (newest == latest["height"]) {
    EXPECT_EQ(listed[0]["hash"], latest["hash"]);
  }

  // Rows come newest block first, in block order, and agree with the blocks
  // listed (blocks made after the listing was read are passed over).
  const auto txs = json::parse(request(node.base_url() + "/transactions", {}).body);
  std::uint64_t previous_height = UINT64_MAX;
  std::size_t checked = 0;
  for (const auto& row : txs["transactions"]) {
    const auto height = row["block_height"].get<std::uint64_t>();
    EXPECT_LE(height, previous_height);
    previous_height = height;
    const std::string sender = row["sender"];
    // A sender that starts with zPub shows its digits after 0x; any other sender is repeated
    // unchanged.
    EXPECT_EQ(row["sender_evm"], sender.starts_with("zPub") ? "0x" + sender.substr(4) : sender);
    // The order of the two tests matters: for a row newer than the listing, newest - height would
    // wrap round in unsigned arithmetic. With newest at 5, a row of height 3 belongs to listed[2].
    if (height > newest || newest - height >= listed.size()) continue;
    const auto& block = listed[newest - height];
    ASSERT_EQ(block["height"], height);
    EXPECT_EQ(row["timestamp"], block["timestamp"]);
    bool found = false;
    for (const auto& tx : block["transactions"]) found = found || tx["tx_id"] == row["tx_id"];
    EXPECT_TRUE(found) << row.dump();
    ++checked;
  }
  // Without this the loop could pass by skipping every row.
  EXPECT_GE(checked, 1u);
  EXPECT_EQ(txs["transactions"].back()["tx_id"], T);
  std::uint64_t listed_total = 0;
  for (const auto& block : listed) listed_total += block["transactions_count"].get<std::uint64_t>();
  // The transactions were read after the blocks, so the total may already include newer ones.
  EXPECT_GE(txs["total_transactions"].get<std::uint64_t>(), listed_total);

  const auto stats = json::parse(request(node.base_url() + "/chain/info", {}).body);
  EXPECT_GE(stats["height"].get<std::uint64_t>(), newest);
  EXPECT_EQ(stats["genesis_hash"], G);
  const auto identity = json::parse(request(node.base_url() + "/node_identity", {}).body);
  EXPECT_GE(identity["chain_height"].get<std::uint64_t>(), newest + 1);
}

// Every answer of a node reads the same after a restart on its data directory.
TEST(RestartedNode, AnswersAreUnchanged) {
  ztest::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path producing = dir.path() / "producing.toml";
  const fs::path quiet = dir.path() / "quiet.toml";
  // One initial block, then nothing for an hour: the chain holds still.
  std::ofstream(producing) << node_config(data, 3600, true);
  // Same data folder but no validator, so the second run has nothing to produce with and the
  // answers should not move.
  std::ofstream(quiet) << node_config(data, 3600, false);
  // /node_identity is left out because its timestamp, and the fingerprint over it, change with the
  // time of reading.
  const char* paths[] = {"/get_latest_block", "/get_genesis_info", "/get_dynamic_rate", "/get_total_supply",
                         "/get_vesting_info", "/get_staking_info", "/chain/info", "/validators", "/blocks",
                         "/transactions"};
  std::map<std::string, std::string> before;
  {
    auto node = configured_node(producing, data, {{"ZANVO_TEST_INITIAL_WAIT_MS", "200"}});
    ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
    json latest;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(200ms)) {
      latest = json::parse(request(node.base_url() + "/get_latest_block", {}).body);
      if (latest.value("height", 0) >= 1) break;
    }
    // Exactly 1: a second block would mean the chain is not holding still, and the answers saved
    // below might not be of one state.
    ASSERT_EQ(latest.value("height", 0), 1) << node.stdout_text();
    for (const char* path : paths) before[path] = request(node.base_url() + path, {}).body;
    node.kill();
  }
  auto again = configured_node(quiet, data);
  ASSERT_TRUE(again.wait_for_health()) << again.stderr_text();
  // /validators is among them though quiet.toml names no validator, so the set of the first run
  // has to come back from the data folder.
  for (const char* path : paths) EXPECT_EQ(request(again.base_url() + path, {}).body, before[path]) << path;
  const auto identity = json::parse(request(again.base_url() + "/node_identity", {}).body);
  EXPECT_EQ(identity["chain_height"], 2);
  EXPECT_EQ(identity["genesis_hash"], G);
  EXPECT_EQ(identity["latest_block_hash"], json::parse(before["/get_latest_block"])["hash"]);
}

TEST(PageFolder, FilesReplaceBuiltinPagesAtTheNextRequest) {
  ztest::TempDir pages;
  // The temporary stream closes at the end of the statement, so the text is written out before a
  // request is made.
  std::ofstream(pages.path() / "index.html") << "<p>first</p>";
  auto node = fresh_node({{"PUBLIC_DIR", pages.path().string()}});
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  EXPECT_EQ(request(node.base_url() + "/index.html", {}).body, "<p>first</p>");
  EXPECT_EQ(request(node.base_url() + "/", {"Accept: text/html"}).body, "<p>first</p>");
  // There is no restart in between: the page has to be read from the folder anew for the next
  // request.
  std::ofstream(pages.path() / "index.html") << "<p>second</p>";
  EXPECT_EQ(request(node.base_url() + "/index.html", {}).body, "<p>second</p>");
  // A page missing from the folder is the built-in copy.
  const auto swap = request(node.base_url() + "/swap", {});
  EXPECT_EQ(swap.status, 200);
  EXPECT_NE(swap.body.find("<!DOCTYPE html>"), std::string::npos);
  // A HEAD request: the status and headers still come, the body does not.
  const auto head = request(node.base_url() + "/downloads.html", {}, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_NE(head.headers.find("cache-control: no-cache, no-store, must-revalidate"), std::string::npos);
  // The path carries the mainnet chain id in decimal; the answer must be the source tree's logo
  // byte for byte.
  const auto logo = request(node.base_url() + "/assets/chains/1383295057/logo.png", {});
  EXPECT_EQ(logo.body, ztest::read_file(fs::path(ZANVO_SOURCE_DIR) / "node/public/logo.png"));
  EXPECT_NE(logo.headers.find("access-control-allow-origin: *"), std::string::npos);
}

TEST(ApiDocument, ValidatedByAnIndependentParser) {
  ZTEST_REQUIRE(have_node_tools(), "node with playwright-core and @apidevtools/swagger-parser not available");
  auto node = fresh_node();
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  EXPECT_EQ(request(node.base_url() + "/openapi.json", {}).body,
            request(node.base_url() + "/api-docs/openapi.json", {}).body);
  const std::string script = std::string(ZANVO_SOURCE_DIR) + "/node/tests/e2e_answers/swagger_parser_check.cjs";
  EXPECT_EQ(run("node " + script + " " + node.base_url() + "/openapi.json"), 0);
}

TEST(ApiDocument, SwaggerUiRendersItInChromium) {
  ZTEST_REQUIRE(have_node_tools(), "node with playwright-core and @apidevtools/swagger-parser not available");
  ZTEST_REQUIRE(fs::exists("/usr/bin/chromium"), "/usr/bin/chromium is not installed");
  auto node = fresh_node();
  ASSERT_TRUE(node.wait_for_health()) << node.stderr_text();
  const fs::path shot = fs::path(ZANVO_BINARY_DIR) / "test-artifacts" / "swagger-ui.png";
  // An image left by an earlier run would satisfy the check at the end; remove does nothing when
  // there is none.
  fs::remove(shot);
  const std::string script = std::string(ZANVO_SOURCE_DIR) + "/node/tests/e2e_answers/swagger_ui_check.cjs";
  EXPECT_EQ(run("node " + script + " " + node.base_url() + " " + shot.string()), 0);
  EXPECT_TRUE(fs::exists(shot));
}

}  // namespace
