// `params` of a JSON-RPC request, read by the envelope reader, through the
// parameter readers and the transaction reader to the signature check. A
// transaction that is read writes back to a value that reads the same; a
// signature that verifies is in its one accepted spelling; the parameter
// readers agree with the value they were given.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zapi/rpc/jsonrpc.hpp"
#include "zapi/rpc/params.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/ztx/ztx_json.hpp"
#include "ztypes/zsign.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_params: %s\n", what.c_str());
  std::abort();
}

bool canonical_signature(const std::string& s) {
  if (s.size() != 132 || !s.starts_with("zSig")) return false;
  for (std::size_t i = 4; i < s.size(); ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string params_text(reinterpret_cast<const char*>(data), size);
  const std::string body = R"({"jsonrpc":"2.0","method":"submit_transaction","params":)" + params_text + R"(,"id":1})";
  auto read = zapi::read_jsonrpc_request(body);
  auto* request = std::get_if<zapi::JsonRpcRequest>(&read);
  if (!request) return 0;
  const nlohmann::json& params = request->params;

  for (const char* key : {"height", "amount", "address", "nonce"}) {
    const nlohmann::json* member = zapi::param_member(params, key);
    if (!member) continue;
    if (auto n = zapi::param_u64(*member); n && nlohmann::json(*n) != *member)
      fail("param_u64 read a value that is not that integer");
    if (auto s = zapi::param_string(*member); s && !(member->is_string() && member->get<std::string>() == *s))
      fail("param_string read a value that is not that string");
    (void)zapi::param_amount(*member);
  }

  auto tx = ztx::tx_from_json_value(nlohmann::json(params));
  if (!tx.ok()) return 0;
  ztx::ZTx z{tx->sender, tx->receiver, tx->amount, tx->fee, tx->nonce, tx->signature, tx->data_payload};
  auto again = ztx::tx_from_json_value(ztx::tx_to_json_value(z));
  if (!again.ok()) fail("a transaction written back does not read: " + again.error());
  if (again->sender != z.sender || again->receiver != z.receiver || again->amount != z.amount ||
      again->fee != z.fee || again->nonce != z.nonce || again->signature != z.signature ||
      again->data_payload != z.data_payload)
    fail("a transaction written back reads differently");
  const auto message = ztx::signing_bytes(z);
  auto verified = ztypes::verify_signature(std::span<const std::uint8_t>(message.data(), message.size()), z.signature,
                                           z.sender);
  if (verified.ok() && *verified && !canonical_signature(z.signature)) fail("a signature verified in another spelling");
  return 0;
}
