// A JSON-RPC request body through the envelope reader, the dispatcher and
// the node's read methods (on a small chain in memory) to the written answer.
// Every answer must be one JSON object that an independent reader (nlohmann)
// accepts, carry "jsonrpc":"2.0", and give back the request's id as sent.
// Methods that change the chain are left to fuzz_submit: here the chain must
// stay as it was.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/memory_ports.hpp"
#include "storage/memory_store.hpp"
#include "node/app_state.hpp"
#include "node/node_context.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_rpc: %s\n", what.c_str());
  std::abort();
}

class QuietSink final : public ztypes::LogSink {
 public:
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

struct Fixture {
  ztypes::FixedClock clock{ztypes::UtcTime{1772712000, 0}};
  QuietSink log;
  node::NodeContext context;
  std::uint64_t height = 0;

  Fixture() {
    zchain::ChainEnv env;
    env.clock = &clock;
    env.log = &log;
    env.chain_id = 1383295057;
    storage::MemoryGenesisLock lock;
    auto opened = zchain::open_chain(std::make_shared<zchain::ValidatorSet>(), std::make_shared<storage::MemoryStore>(),
                                    lock, std::make_shared<storage::MemoryQuarantine>(), env);
    if (!opened.ok()) fail("open_chain: " + opened.error());
    context = node::new_node_context(std::move(opened.value()));
    context.chain->change([&](zchain::Blockchain& chain) {
      const std::string treasury(zcore::kTreasuryAddress);
      for (std::uint64_t i = 1; i <= 3; ++i) {
        const std::string to = "zPub00000000000000000000000000000000000000a" + std::to_string(i);
        if (!zchain::submit_transfer(chain, ztx::ZTx{treasury, to, i * ztypes::kUnitsPerCoin, 0, i, "", {}}, true).ok())
          fail("funding");
      }
      height = chain.height;
    });
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Names whose handlers write: their parameter readers are reached by fuzz_submit.
const std::set<std::string> kWriters = {
    "submit_transaction", "mine_block",  "register_validator", "register_validator_paid", "deploy_contract",
    "call_contract",      "claim_vesting", "select_validator", "eth_sendRawTransaction",  "gov_propose",
    "gov_vote",           "gov_execute", "trigger_vesting_claim", "faucet_claim"};

void check_answer(const std::string& text, const std::string* id_text) {
  if (!nlohmann::json::accept(text)) fail("the answer is not JSON: " + text);
  const auto answer = nlohmann::json::parse(text);
  if (!answer.is_object() || answer.value("jsonrpc", "") != "2.0") fail("not a JSON-RPC 2.0 answer: " + text);
  if (!answer.contains("id")) fail("the answer has no id: " + text);
  if (id_text && nlohmann::json::accept(*id_text) && answer["id"] != nlohmann::json::parse(*id_text))
    fail("the answer's id differs from the request's: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& f = fixture();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto read = zapi::read_jsonrpc_request(body);
  if (auto* request = std::get_if<zapi::JsonRpcRequest>(&read)) {
    if (kWriters.count(request->method)) return 0;
    auto [status, answer] = zapi::dispatch_rpc(*f.context.state, *request);
    if (status != 200) fail("status " + std::to_string(status));
    check_answer(zapi::write_jsonrpc_response(answer), &request->id_text);
  }
  f.context.state->chain->with([&](const zchain::Blockchain& chain) {
    if (chain.height != f.height) fail("a read method changed the chain");
  });
  return 0;
}
