/*
 * Reads JSON-RPC requests, finds their handlers and writes the answers. read_jsonrpc_batch cuts a
 * batch body into the texts of its requests, read_jsonrpc_request turns one text into a record,
 * dispatch_rpc or dispatch_rpc_now looks the method up and calls it, and write_jsonrpc_response
 * prints the outcome. Reading faults come in two kinds, syntax and shape, which stay apart up to
 * the caller. The method table lives in the node's state behind a reader-writer lock;
 * new_rpc_tables fills it, and handlers can be replaced while requests run.
 */
#include "zapi/rpc/jsonrpc.hpp"

#include <array>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "util/mutex.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/eth_fees.hpp"
#include "zapi/rpc/eth_filters.hpp"
#include "zapi/rpc/gov_methods.hpp"
#include "zapi/rpc/methods.hpp"
#include "zapi/rpc/methods_eth.hpp"
#include "zapi/rpc/rpc_caches.hpp"
#include "ztypes/json_reader.hpp"
#include "ztypes/log.hpp"

namespace zapi {

namespace {

using ztypes::Error;
using ztypes::JsonReader;
using ztypes::Result;
using ztypes::Status;

// The index is the field number that read_member and take_field go by, and in the list form also
// the element's position, so the order matters to callers. The first two are the required ones in
// the object form.
constexpr std::array<std::string_view, 4> kFields = {"jsonrpc", "method", "params", "id"};
constexpr std::string_view kRecordName = "struct JsonRpcRequest";

// Broken UTF-8 is written as the replacement character; the library's default would throw instead.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A fault of the request's form (422), placed at the reader's position.
struct ShapeFault {
  Error error;
};
using Read = std::variant<std::monostate, Error, ShapeFault>;

Read shape(const JsonReader& r, std::string message) { return ShapeFault{r.peek_error(message)}; }

// Stores one member value into the request; `start` is where the value began.
Read take_field(const JsonReader& r, JsonRpcRequest& req, std::size_t field, json value, std::size_t start,
                bool repeated) {
  switch (field) {
    // A value of another kind is refused with its text: a method of 5 gives "invalid type: integer
    // `5`, expected a string".
    case 0:
    case 1:
      if (!value.is_string())
        return shape(r, fmt::format("invalid type: {}, expected a string", describe_json_kind(value)));
      (field == 0 ? req.jsonrpc : req.method) = value.get<std::string>();
      return {};
    case 2:
      req.params = std::move(value);
      // Remembered rather than refused here, because the answer depends on the method, which may
      // not have been read yet.
      req.params_repeat_key = repeated;
      return {};
    default:
      // An explicit null leaves no id value but still has the text "null" to be written back.
      if (value.is_null()) {
        req.id.reset();
        req.id_text = "null";
      } else {
        // A number is echoed exactly as it was written, since printing the parsed value could
        // change it: 1e2 stays 1e2. Other kinds are printed again in compact form. The slice is
        // right only while the reader still stands just behind the value.
        if (value.is_number() || is_big_integer(value))
          req.id_text = std::string(r.text().substr(start, r.position() - start));
        else
          req.id_text = compact(value);
        req.id = std::move(value);
      }
      return {};
  }
}

// Reads one member value and stores it when it is one of the four fields.
Read read_member(JsonReader& r, JsonRpcRequest& req, std::size_t field) {
  const int c = r.peek();
  if (field < 2 && c == '"') {
    // The usual "jsonrpc" and "method" strings go straight into the record.
    auto text = r.read_string_token();
    if (!text) return std::move(text).take_error();
    (field == 0 ? req.jsonrpc : req.method) = std::move(*text);
    return {};
  }
  const std::size_t start = r.position();
  bool repeated = false;
  auto value = ztypes::read_json_value(r, &repeated);
  if (!value) return std::move(value).take_error();
  // An unknown member is read in full first, so broken JSON inside it is still a fault, and is
  // then dropped.
  if (field >= kFields.size()) return {};
  return take_field(r, req, field, std::move(*value), start, repeated);
}

Read read_object_form(JsonReader& r, JsonRpcRequest& req) {
  if (auto s = r.begin_object(); !s) return std::move(s).take_error();
  // Tracks the four known fields. A missing `jsonrpc` or `method` is refused at the end, while a
  // missing `id` is let through with the record's default.
  std::array<bool, 4> seen{};
  bool first = true;
  std::string key;
  for (;;) {
    if (!first && r.comma_then_end()) return r.error_at(r.text().size(), "EOF while parsing an object");
    auto more = r.next_key(key, first);
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    // The size of the list, 4, stands for an unknown key; such keys may repeat without being
    // refused.
    std::size_t field = kFields.size();
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (kFields[i] == key) field = i;
    if (field < kFields.size() && seen[field]) return shape(r, fmt::format("duplicate field `{}`", key));
    if (field < kFields.size()) seen[field] = true;
    if (auto read = read_member(r, req, field); read.index() != 0) return read;
  }
  // A request may leave `params` out: it is then null.
  for (std::size_t i = 0; i < 2; ++i)
    if (!seen[i]) return shape(r, fmt::format("missing field `{}`", kFields[i]));
  return {};
}

Read read_list_form(JsonReader& r, JsonRpcRequest& req) {
  if (auto s = r.begin_array(); !s) return std::move(s).take_error();
  if (r.peek() == -1) return r.error("EOF while parsing a value");
  std::size_t count = 0;
  bool first = true;
  for (;;) {
    // A fifth element is refused before it is read, even when cut off.
    if (count == kFields.size() && r.comma_then_end())
      return ShapeFault{r.error_at(r.text().size(), "trailing characters")};
    auto more = r.next_element(first);
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    // `count` serves as the field number, and it must stay below 4 for read_member to store the
    // value, so a fifth element stops here.
    if (count == kFields.size()) return shape(r, "trailing characters");
    if (auto read = read_member(r, req, count); read.index() != 0) return read;
    ++count;
  }
  // Nothing may be left out here, unlike in the object form: ["2.0","m"] gives "invalid length 2,
  // expected struct JsonRpcRequest with 4 elements".
  if (count < kFields.size())
    return shape(r, fmt::format("invalid length {}, expected {} with 4 elements", count, kRecordName));
  return {};
}

JsonReadError syntax_fault(Error error) { return JsonReadError{JsonFault::Syntax, std::move(error.message)}; }

}  // namespace

// A big integer is kept as its digits in a binary value with a subtype of its own. The kind is
// tested first because get_binary throws on any other.
bool is_big_integer(const json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kBigIntSubtype;
}

std::string big_integer_digits(const json& v) {
  const auto& bytes = v.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

std::string describe_json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary:
      if (is_big_integer(v)) return fmt::format("integer `{}`", big_integer_digits(v));
      return "bytes";
    default: return "value";
  }
}

std::optional<json> parse_json_text(std::string_view text, JsonReadError* error) {
  JsonReader r(text, ztypes::JsonDialect::Envelope);
  bool repeated = false;
  auto value = ztypes::read_json_value(r, &repeated);
  // The end is checked only after a good value, so a fault in the value is the one reported; text
  // after the value is a fault too.
  Status end = value ? r.expect_end() : Status{};
  if (value && end) return std::move(*value);
  if (error) *error = syntax_fault(value ? std::move(end).take_error() : std::move(value).take_error());
  return std::nullopt;
}

JsonRpcResponse rpc_result(json result) {
  JsonRpcResponse r;
  r.result = std::move(result);
  return r;
}

JsonRpcResponse rpc_result_text(std::string result_text) {
  JsonRpcResponse r;
  // Sets a null result beside the text. The writer prints the text when there is one, unchecked,
  // so it must already be valid JSON.
  r.result = json();
  r.result_text = std::move(result_text);
  return r;
}

JsonRpcResponse rpc_error(std::int32_t code, std::string message) {
  JsonRpcResponse r;
  r.error = JsonRpcError{code, std::move(message), std::nullopt};
  return r;
}

JsonRpcResponse rpc_invalid_params(std::string message) { return rpc_error(kInvalidParams, std::move(message)); }

JsonRpcResponse rpc_refusal(std::string message) { return rpc_error(kServerError, std::move(message)); }

JsonRpcResponse rpc_chain_busy() {
  JsonRpcResponse r;
  // Neither a result nor an error: run_request takes this mark and turns it into no answer at all
  // or an "Internal error".
  r.chain_busy = true;
  return r;
}

std::variant<JsonRpcRequest, JsonReadError> read_jsonrpc_request(std::string_view body) {
  JsonReader r(body, ztypes::JsonDialect::Envelope);
  JsonRpcRequest req;
  Read read;
  const int c = r.peek();
  if (c == '{') {
    read = read_object_form(r, req);
  } else if (c == '[') {
    read = read_list_form(r, req);
  } else {
    bool repeated = false;
    // Read in full so that broken JSON is reported as a syntax fault; a sound value such as 5 then
    // gets a shape fault, "invalid type: integer `5`, expected struct JsonRpcRequest".
    auto value = ztypes::read_json_value(r, &repeated);
    if (!value) return syntax_fault(std::move(value).take_error());
    read = shape(r, fmt::format("invalid type: {}, expected {}", describe_json_kind(*value), kRecordName));
  }
  if (auto* fault = std::get_if<ShapeFault>(&read)) return JsonReadError{JsonFault::Shape, std::move(fault->error.message)};
  if (auto* fault = std::get_if<Error>(&read)) return syntax_fault(std::move(*fault));
  // Text behind a well-formed request is a syntax fault, looked for only once the request itself
  // has no fault.
  if (auto end = r.expect_end(); !end) return syntax_fault(std::move(end).take_error());
  return req;
}

std::optional<std::variant<std::vector<std::string_view>, JsonReadError>> read_jsonrpc_batch(std::string_view body) {
  JsonReader r(body, ztypes::JsonDialect::Envelope);
  if (r.peek() != '[') return std::nullopt;
  {
    // Only an array whose first element is an object is a batch; any other
    // array is the positional form of one request.
    JsonReader probe(body, ztypes::JsonDialect::Envelope);
    // The probe is a second reader, so looking ahead does not move `r`, which reads the batch from
    // its start below. An empty array, or one broken before its first element, also counts as no
    // batch.
    bool first = true;
    if (probe.peek() != '[' || !probe.begin_array() || probe.peek() == -1) return std::nullopt;
    auto more = probe.next_element(first);
    if (!more || !*more || probe.peek() != '{') return std::nullopt;
  }
  if (auto s = r.begin_array(); !s) return syntax_fault(std::move(s).take_error());
  std::vector<std::string_view> items;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return syntax_fault(std::move(more).take_error());
    if (!*more) break;
    // Tested once another element is known to follow, so exactly kMaxBatchRequests pass and the
    // next one is refused before it is read.
    if (items.size() == kMaxBatchRequests)
      return JsonReadError{JsonFault::Shape,
                           r.peek_error(fmt::format("a batch holds at most {} requests", kMaxBatchRequests)).message};
    const std::size_t start = r.position();
    bool repeated = false;
    auto value = ztypes::read_json_value(r, &repeated);
    if (!value) return syntax_fault(std::move(value).take_error());
    // The views point into `body`, which must outlive them. Only the JSON of each item is checked
    // here: elements after the first may be of any kind, and whether they have the form of a
    // request is left open.
    items.push_back(body.substr(start, r.position() - start));
  }
  if (auto end = r.expect_end(); !end) return syntax_fault(std::move(end).take_error());
  return items;
}

std::string write_jsonrpc_response(const JsonRpcResponse& response) {
  std::string out;
  out.reserve(64 + response.id_text.size() + (response.result_text ? response.result_text->size() : 192));
  out += "{\"jsonrpc\":";
  if (response.jsonrpc == "2.0")
    out += "\"2.0\"";  // the usual version, without building a JSON value for it
  else
    out += compact(json(response.jsonrpc));
  // An error shuts out the result, so exactly one of the two is written, as JSON-RPC demands.
  if (response.error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(response.error->code);
    out += ",\"message\":";
    out += compact(json(response.error->message));
    if (response.error->data) {
      out += ",\"data\":";
      out += compact(*response.error->data);
    }
    out += '}';
  } else {
    out += ",\"result\":";
    if (response.result_text)
      out += *response.result_text;
    else
      out += response.result ? compact(*response.result) : std::string("null");
  }
  out += ",\"id\":";
  // Already JSON text, as take_field made it: the id 7 ends the answer with ,"id":7} and a string
  // id brings its own quotes.
  out += response.id_text;
  out += '}';
  return out;
}

// ---- Method table and dispatch ----

namespace {

// Rows marked `kQuick` only look at the chain under its lock for a moment
// (no scan, no store read, no other lock): they are answered on the I/O
// thread that read the request, unless the chain is busy.
constexpr bool kQuick = true;
// Rows marked `kWrites` append a block or change what the primary keeps for
// the network; a relay passes them on.
constexpr bool kWrites = true;

// A row is name, handler, quick, writes. Names must differ, since the index keeps the first row of
// a name. The bridge rows must stay last and together, because register_rpc_method knows them by
// position. An empty handler marks a method that is known but answered as not implemented.
std::vector<MethodRow> initial_table() {
  return {
      {"submit_transaction", rpc_submit_transaction, false, kWrites},
      {"get_block", rpc_get_block},
      {"get_block_by_height", rpc_get_block},
      {"get_block_by_hash", rpc_get_block_by_hash},
      {"get_account_balance", rpc_get_account_balance, kQuick},
      {"get_latest_block", rpc_get_latest_block, kQuick},
      {"deploy_contract", rpc_deploy_contract, false, kWrites},
      {"call_contract", rpc_call_contract, false, kWrites},
      {"estimate_gas", rpc_estimate_gas},
      {"get_validator_set", rpc_get_validator_set},
      {"register_validator", rpc_register_validator, false, kWrites},
      {"register_validator_paid", rpc_register_validator_paid, false, kWrites},
      {"select_validator", rpc_select_validator},
      {"mine_block", rpc_mine_block, false, kWrites},
      {"get_vesting_info", rpc_get_vesting_info},
      {"claim_vesting", rpc_claim_vesting, false, kWrites},
      {"get_genesis_info", rpc_get_genesis_info, kQuick},
      {"get_transaction_details", rpc_get_transaction_details},
      {"get_total_supply", rpc_get_total_supply},
      {"zvn_getTotalSupply", rpc_get_total_supply},
      {"get_chain_info", rpc_get_chain_info, kQuick},
      {"get_wallet_info", rpc_get_wallet_info},
      {"get_wallet_dashboard", rpc_get_wallet_dashboard},
      {"get_address_history", rpc_get_address_history},
      {"resolve_address", rpc_resolve_address},
      {"verify_address", rpc_verify_address},
      {"convert_address", rpc_convert_address},
      {"get_full_block", rpc_get_full_block, kQuick},
      {"get_staking_info", rpc_get_staking_info},
      {"zvn_getAccountCount", rpc_account_count},
      // Ethereum methods.
      {"eth_chainId", rpc_eth_chain_id, kQuick},
      {"net_version", rpc_net_version, kQuick},
      {"net_listening", rpc_net_listening, kQuick},
      {"web3_clientVersion", rpc_web3_client_version, kQuick},
      {"eth_gasPrice", rpc_eth_gas_price, kQuick},
      {"eth_blockNumber", rpc_eth_block_number, kQuick},
      {"eth_syncing", rpc_eth_syncing},
      {"net_peerCount", rpc_net_peer_count},
      {"eth_getBalance", rpc_eth_get_balance, kQuick},
      {"eth_getBlockByNumber", rpc_eth_get_block_by_number},
      {"eth_getBlockByHash", rpc_eth_get_block_by_hash},
      {"eth_getLogs", rpc_eth_get_logs},
      {"eth_getTransactionReceipt", rpc_eth_get_transaction_receipt},
      {"eth_getTransactionByHash", rpc_eth_get_transaction_by_hash},
      // Only their state is taken under the lock; they run on the call runners.
      {"eth_call", rpc_eth_call, kQuick},
      {"eth_getCode", rpc_eth_get_code},
      {"eth_getStorageAt", rpc_eth_get_storage_at, kQuick},
      {"eth_estimateGas", rpc_eth_estimate_gas, kQuick},
      {"eth_getTransactionCount", rpc_eth_get_transaction_count, kQuick},
      {"eth_sendRawTransaction", rpc_eth_send_raw_transaction, false, kWrites},
      {"eth_maxPriorityFeePerGas", rpc_eth_max_priority_fee_per_gas},
      {"eth_feeHistory", rpc_eth_fee_history},
      {"eth_newFilter", rpc_eth_new_filter},
      {"eth_newBlockFilter", rpc_eth_new_block_filter},
      {"eth_getFilterChanges", rpc_eth_get_filter_changes},
      {"eth_getFilterLogs", rpc_eth_get_filter_logs},
      {"eth_uninstallFilter", rpc_eth_uninstall_filter},
      // Oracle, governance, vesting release and faucet methods.
      {"gov_propose", rpc_gov_propose, false, kWrites},
      {"gov_vote", rpc_gov_vote, false, kWrites},
      {"gov_execute", rpc_gov_execute, false, kWrites},
      {"gov_proposals", rpc_gov_list},
      {"gov_list", rpc_gov_list},
      {"oracle_get_price", rpc_oracle_get_price},
      {"oracle_get_twap", rpc_oracle_get_twap},
      {"oracle_get_history", rpc_oracle_get_history},
      {"get_dynamic_rate", rpc_get_dynamic_rate},
      {"trigger_vesting_claim", rpc_trigger_vesting_claim, false, kWrites},
      {"faucet_claim", rpc_faucet_claim, false, kWrites},
      // Bitcoin bridge methods, last: handlers come with the bridge's record.
      {"bridge_lock_and_mint", {}, false, kWrites},
      {"bridge_lock", {}, false, kWrites},
      {"bridge_burn_and_unlock", {}, false, kWrites},
      {"bridge_unlock", {}, false, kWrites},
      {"bridge_status", {}},
      {"get_btc_bridge_info", {}},
      {"request_btc_withdrawal", {}, false, kWrites},
      {"get_btc_withdrawals", {}},
      {"mark_btc_withdrawal_sent", {}, false, kWrites},
      {"sign_btc_withdrawal", {}, false, kWrites},
      {"wrap_btc", {}, false, kWrites},
      {"unwrap_btc", {}, false, kWrites},
      {"swap_zanvo_for_zwbtc", {}, false, kWrites},
      {"swap_zwbtc_for_zanvo", {}, false, kWrites},
      {"get_zwbtc_balance", {}},
      {"get_zwbtc_pool", {}},
      {"submit_btc_deposit", {}, false, kWrites},
  };
}

// The bridge's rows run from this one to the end of the table.
constexpr std::string_view kFirstBridgeRow = "bridge_lock_and_mint";

// Aliases share one handler: a later registration of one name covers its twin.
std::string_view alias_of(std::string_view name) {
  // Each pair is listed in both directions, and both names must be in the table, because the twin
  // is looked up with at(), which throws for a missing name.
  if (name == "gov_proposals") return "gov_list";
  if (name == "gov_list") return "gov_proposals";
  if (name == "get_block") return "get_block_by_height";
  if (name == "get_block_by_height") return "get_block";
  if (name == "get_total_supply") return "zvn_getTotalSupply";
  if (name == "zvn_getTotalSupply") return "get_total_supply";
  return {};
}

}  // namespace

std::shared_ptr<RpcTables> new_rpc_tables() {
  auto tables = std::make_shared<RpcTables>();
  MethodTable& table = tables->methods;
  util::WriteLock lock(table.mu);
  table.rows = initial_table();
  // The index holds positions rather than pointers, so a row can be replaced in place without
  // touching it.
  for (std::size_t i = 0; i < table.rows.size(); ++i) table.by_name.emplace(table.rows[i].name, i);
  return tables;
}

bool register_rpc_method(node::AppState& state, std::string_view name, RpcMethod handler) {
  auto& r = state.rpc->methods;
  util::WriteLock lock(r.mu);
  auto it = r.by_name.find(std::string(name));
  if (it == r.by_name.end() || !handler) return false;
  // A handler from outside is not known to be quick.
  r.rows[it->second] = {r.rows[it->second].name, handler, false, r.rows[it->second].writes};
  // Any row from the first bridge row on counts as a bridge method. Once one has been given a
  // handler, run_request refuses repeated keys in params for unknown and unimplemented methods
  // too; nothing here clears the flag.
  if (it->second >= r.by_name.at(std::string(kFirstBridgeRow))) r.repeats_refused_everywhere = true;
  if (auto twin = alias_of(name); !twin.empty()) {
    auto& row = r.rows[r.by_name.at(std::string(twin))];
    row = {row.name, handler, false, row.writes};
  }
  return true;
}

bool rpc_method_writes(node::AppState& state, std::string_view name) {
  auto& r = state.rpc->methods;
  util::ReadLock lock(r.mu);
  auto it = r.by_name.find(std::string(name));
  return it != r.by_name.end() && r.rows[it->second].writes;
}

std::vector<std::string> rpc_method_names(node::AppState& state) {
  auto& r = state.rpc->methods;
  util::ReadLock lock(r.mu);
  // Copied, so the list stays valid after the lock is released. It follows the table's order and
  // includes aliases and methods without a handler.
  std::vector<std::string> names;
  names.reserve(r.rows.size());
  for (const auto& row : r.rows) names.push_back(row.name);
  return names;
}

bool rpc_method_is_placeholder(node::AppState& state, std::string_view name) {
  auto& r = state.rpc->methods;
  util::ReadLock lock(r.mu);
  auto it = r.by_name.find(std::string(name));
  return it != r.by_name.end() && !r.rows[it->second].handler;
}

namespace {

// The caller answers "Internal error"; the reason goes to the log, once.
void log_failure(node::AppState& state, const std::string& method, std::string_view what) {
  // The method name is the caller's text, so it is escaped before it is logged. A node without a
  // log drops the message.
  if (state.node.log)
    state.node.log->err(fmt::format("⚠️ JSON-RPC {} failed: {}", ztypes::escape_peer_text(method),
                                    ztypes::escape_peer_text(what)));
}

// Answers one request; nothing only when `now_only` is set and the request
// could have to wait (a method that is not quick, or a busy chain).
std::optional<JsonRpcResponse> run_request(node::AppState& state, const JsonRpcRequest& request, const RpcContext& ctx,
                                           bool now_only) {
  JsonRpcResponse answer;
  try {
    RpcMethod handler;
    bool known = false;
    bool quick = false;
    bool refuse_repeats = false;
    {
      auto& r = state.rpc->methods;
      // The row is copied out under the lock and the handler runs after its release, so a slow
      // method does not hold up register_rpc_method, and a handler replaced meanwhile affects
      // later requests.
      util::ReadLock lock(r.mu);
      auto it = r.by_name.find(request.method);
      if (it != r.by_name.end()) {
        known = true;
        quick = r.rows[it->second].quick;
        handler = r.rows[it->second].handler;
      }
      // Unknown and unimplemented methods also give nothing here, before any work is done; their
      // error comes from dispatch_rpc.
      if (now_only && !(quick && handler)) return std::nullopt;
      refuse_repeats = r.repeats_refused_everywhere;
    }
    // No method sees params whose meaning depends on which copy of a key wins.
    if (request.params_repeat_key && ((known && handler) || refuse_repeats)) {
      answer = rpc_invalid_params();
    } else if (!known) {
      answer = rpc_error(kMethodNotFound, "Method not found");
    } else if (!handler) {
      answer = rpc_error(kMethodNotFound, std::string(kNotImplementedText));
    } else if (now_only) {
      RpcContext no_wait = ctx;
      // Set on a copy of the context, so that a handler finding the chain locked gives up after a
      // moment and reports it busy.
      no_wait.chain_patience = node::kChainMoment;
      answer = handler(request.params, state, no_wait);
      // The same request may be run again through dispatch_rpc, so a quick handler must report a
      // busy chain before it has changed anything.
      if (answer.chain_busy) return std::nullopt;
    } else {
      answer = handler(request.params, state, ctx);
      // Only a handler given a patience finds the chain busy.
      if (answer.chain_busy) answer = rpc_refusal("Internal error");
    }
  } catch (const std::exception& e) {
    log_failure(state, request.method, e.what());
    answer = rpc_refusal("Internal error");
  } catch (...) {
    log_failure(state, request.method, "unknown failure");
    answer = rpc_refusal("Internal error");
  }
  // Set after the try block, so error answers carry the caller's id too.
  answer.id_text = request.id_text;
  if (answer.later) {
    auto start = std::move(answer.later);
    // This caller cannot take a late answer, so the thread waits here until the handler's callback
    // delivers it. The callback must come exactly once: with none the wait does not end, and a
    // second set_value throws. The promise may be captured by reference because this frame stays
    // until the answer is there.
    if (!ctx.answer_later) {
      std::promise<JsonRpcResponse> given;
      auto waiting = given.get_future();
      start([&given](JsonRpcResponse later) { given.set_value(std::move(later)); });
      answer = waiting.get();
      answer.id_text = request.id_text;
      return answer;
    }
    // The id is copied into the callback because the request may be gone when the answer arrives.
    answer.later = [start = std::move(start), id = request.id_text](std::function<void(JsonRpcResponse)> done) {
      start([done = std::move(done), id](JsonRpcResponse later) {
        later.id_text = id;
        done(std::move(later));
      });
    };
  }
  return answer;
}

}  // namespace

std::pair<int, JsonRpcResponse> dispatch_rpc(node::AppState& state, const JsonRpcRequest& request, const RpcContext& ctx) {
  // With `now_only` false run_request gives an answer on every path that returns, so there is a
  // value to take. The status is 200 for errors too; they are told in the response itself.
  return {200, std::move(*run_request(state, request, ctx, false))};
}

std::optional<JsonRpcResponse> dispatch_rpc_now(node::AppState& state, const JsonRpcRequest& request,
                                                const RpcContext& ctx) {
  return run_request(state, request, ctx, true);
}

}  // namespace zapi
