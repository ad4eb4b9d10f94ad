#include "http_sync/peer_answers.hpp"

#include <fmt/format.h>

#include "zcore/zblock/zblock_codec.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/json_reader.hpp"
#include "ztypes/rfc3339.hpp"

namespace http_sync {

namespace {

/// Reads the answer envelope: "jsonrpc" a required text, "result" through
/// `read_result` unless null, "error" and "id" skipped; one of these four
/// twice is an error; other keys are skipped.
template <class ReadResult>
ztypes::Result<bool> read_envelope(ztypes::JsonReader& r, ReadResult&& read_result) {
  if (r.peek() != '{') return r.invalid_type("struct JsonRpcResponse");
  if (auto s = r.begin_object(); !s) return std::move(s).take_error();
  bool first = true;
  bool has_result = false;
  unsigned seen = 0;
  std::string key;
  for (;;) {
    auto more = r.next_key(key, first);
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    static constexpr std::string_view kKeys[] = {"jsonrpc", "result", "error", "id"};
    unsigned index = 0;
    while (index < 4 && kKeys[index] != key) ++index;
    if (index == 4) {
      if (auto s = r.skip_value(); !s) return std::move(s).take_error();
      continue;
    }
    if (seen >> index & 1) return r.key_error("duplicate field `" + key + "`");
    seen |= 1u << index;
    if (index == 0) {
      auto text = r.read_string();
      if (!text) return std::move(text).take_error();
    } else if (index == 1) {
      if (r.peek() == 'n') {
        if (auto s = r.read_ident("null"); !s) return std::move(s).take_error();
      } else {
        if (auto s = read_result(); !s) return std::move(s).take_error();
        has_result = true;
      }
    } else {
      if (auto s = r.skip_value(); !s) return std::move(s).take_error();
    }
  }
  if (!(seen & 1)) return r.error("missing field `jsonrpc`");
  if (auto s = r.expect_end(); !s) return std::move(s).take_error();
  return has_result;
}

ztypes::Status read_string_into(ztypes::JsonReader& r, std::string* out) {
  auto text = r.read_string();
  if (!text) return std::move(text).take_error();
  if (out) *out = std::move(*text);
  return {};
}

ztypes::Status read_u64_into(ztypes::JsonReader& r, std::uint64_t* out) {
  auto n = r.read_u64();
  if (!n) return std::move(n).take_error();
  if (out) *out = *n;
  return {};
}

std::optional<std::uint64_t> json_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

ztypes::Amount json_amount(const nlohmann::json* v) {
  if (!v) return 0;
  if (v->is_string()) {
    auto parsed = ztypes::parse_amount_text(v->get_ref<const std::string&>());
    return parsed ? *parsed : 0;
  }
  return json_u64(*v).value_or(0);
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_or_empty(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// How much of a peer's timestamp text an error line repeats.
constexpr std::size_t kMaxQuotedBytes = 200;

ztypes::Result<std::string> exchange(HttpClient& client, const std::string& url, std::string_view body) {
  HttpExchange answer = client.post_json(url + "/jsonrpc", body);
  if (answer.outcome == HttpExchange::Outcome::NoAnswer) return ztypes::err("Erreur: " + answer.error);
  if (answer.outcome == HttpExchange::Outcome::BodyUnreadable) return ztypes::err("Parse error: " + answer.error);
  return std::move(answer.body);
}

}  // namespace

std::string request_body(std::string_view method, std::string_view params_json) {
  return fmt::format(R"({{"id":1,"jsonrpc":"2.0","method":"{}","params":{}}})", method, params_json);
}

ztypes::Result<std::optional<GenesisResult>> read_genesis_answer(std::string_view body) {
  ztypes::JsonReader r(body);
  GenesisResult result;
  auto has = read_envelope(r, [&] {
    return ztypes::read_record(r, "GenesisResult", {"genesis_hash", "chain_id", "total_supply"}, 0,
                               [&](std::size_t field) -> ztypes::Status {
                                 if (field == 0) return read_string_into(r, &result.genesis_hash);
                                 if (field == 1) return read_u64_into(r, &result.chain_id);
                                 return read_string_into(r, &result.total_supply);
                               });
  });
  if (!has) return std::move(has).take_error();
  if (!*has) return std::optional<GenesisResult>{};
  return std::optional<GenesisResult>(std::move(result));
}

ztypes::Result<std::optional<std::uint64_t>> read_latest_block_answer(std::string_view body) {
  ztypes::JsonReader r(body);
  std::uint64_t height = 0;
  auto has = read_envelope(r, [&] {
    return ztypes::read_record(r, "LatestBlockResult",
                               {"height", "hash", "previous_hash", "timestamp", "transactions", "validator"}, 0,
                               [&](std::size_t field) -> ztypes::Status {
                                 if (field == 0) return read_u64_into(r, &height);
                                 if (field == 4) return read_u64_into(r, nullptr);
                                 return read_string_into(r, nullptr);
                               });
  });
  if (!has) return std::move(has).take_error();
  if (!*has) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(height);
}

ztypes::Result<std::optional<nlohmann::json>> read_any_answer(std::string_view body) {
  ztypes::JsonReader r(body);
  nlohmann::json result;
  auto has = read_envelope(r, [&]() -> ztypes::Status {
    auto value = ztypes::read_json_value(r);
    if (!value) return std::move(value).take_error();
    result = std::move(*value);
    return {};
  });
  if (!has) return std::move(has).take_error();
  if (!*has) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>(std::move(result));
}

ztypes::Result<std::uint64_t> fetch_latest_block(HttpSync& sync, const std::string& url) {
  auto body = exchange(client_for(sync, url), url, request_body("get_latest_block", "[]"));
  if (!body) return std::move(body).take_error();
  auto height = read_latest_block_answer(*body);
  if (!height) return ztypes::err("Parse error: " + height.error());
  if (!*height) return ztypes::err("Pas de résultat");
  return **height;
}

ztypes::Result<nlohmann::json> fetch_full_block(HttpSync& sync, const std::string& url, std::uint64_t height) {
  return fetch_full_block(client_for(sync, url), url, height);
}

ztypes::Result<nlohmann::json> fetch_full_block(HttpClient& client, const std::string& url, std::uint64_t height) {
  auto body = exchange(client, url, request_body("get_full_block", fmt::format(R"({{"height":{}}})", height)));
  if (!body) return std::move(body).take_error();
  auto result = read_any_answer(*body);
  if (!result) return ztypes::err("Parse error: " + result.error());
  if (!*result) return ztypes::err("Bloc non trouvé");
  return std::move(**result);
}

std::optional<ztx::ZTx> tx_from_sync_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto* sender = member(value, "sender");
  const auto* receiver = member(value, "receiver");
  const auto* nonce = member(value, "nonce");
  if (!sender || !sender->is_string() || !receiver || !receiver->is_string() || !nonce) return std::nullopt;
  ztx::ZTx tx;
  tx.sender = sender->get<std::string>();
  tx.receiver = receiver->get<std::string>();
  tx.amount = json_amount(member(value, "amount"));
  tx.fee = json_amount(member(value, "fee"));
  tx.nonce = json_u64(*nonce).value_or(0);
  tx.signature = string_or_empty(value, "signature");
  if (const auto* payload = member(value, "data_payload"); payload && payload->is_array()) {
    for (const auto& element : *payload)
      if (auto byte = json_u64(element)) tx.data_payload.push_back(static_cast<std::uint8_t>(*byte % 256));
  }
  return tx;
}

ztypes::Result<zblock::ZBlock> block_from_sync_json(const nlohmann::json& value) {
  zblock::ZBlock block;
  const auto* height = value.is_object() ? member(value, "height") : nullptr;
  const auto index = height ? json_u64(*height) : std::nullopt;
  if (!index) return ztypes::err("Champ 'height' manquant ou invalide");
  block.index = *index;
  const auto* version = member(value, "version");
  const auto version_number = version ? json_u64(*version) : std::nullopt;
  block.version = version_number ? static_cast<std::uint32_t>(*version_number) : 1;
  const auto* previous = member(value, "previous_hash");
  if (!previous || !previous->is_string()) return ztypes::err("Champ 'previous_hash' manquant");
  block.previous_hash = previous->get<std::string>();
  const auto* timestamp = member(value, "timestamp");
  if (!timestamp || !timestamp->is_string()) return ztypes::err("Champ 'timestamp' manquant");
  const auto& time_text = timestamp->get_ref<const std::string&>();
  auto time = ztypes::parse_rfc3339(time_text);
  if (!time) {
    std::string_view quoted(time_text);
    if (quoted.size() > kMaxQuotedBytes) quoted = quoted.substr(0, kMaxQuotedBytes);
    return ztypes::err(fmt::format("Timestamp invalide '{}': {}", ztypes::escape_peer_text(quoted), time.error()));
  }
  block.timestamp = *time;
  block.validator_signature = string_or_empty(value, "validator");
  block.stake_proof = string_or_empty(value, "stake_proof");
  if (const auto* list = member(value, "full_transactions"); list && list->is_array()) {
    block.transactions.reserve(list->size());
    for (const auto& element : *list)
      if (auto tx = tx_from_sync_json(element)) block.transactions.push_back(std::move(*tx));
  }
  block.state_root = string_or_empty(value, "state_root");
  // The tolerant rules above could rebuild another block than the peer's;
  // one that would then link silently must not be taken.
  if (const auto* hash = member(value, "hash"); hash && hash->is_string()) {
    if (zblock::hash_block(block) != hash->get_ref<const std::string&>()) return ztypes::err("hash mismatch");
  }
  return block;
}

}  // namespace http_sync
