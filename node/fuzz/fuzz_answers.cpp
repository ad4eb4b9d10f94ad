// Answers from outside: a sync peer's JSON-RPC answers into the catch-up
// client's readers, and a block explorer's answers into the deposit check.
// Each is checked against nlohmann's reading of the same text: an answer read
// gives what nlohmann sees, and a well-formed sync answer of the right shape
// is read. A full block answer is read into its block as the rules over the
// whole tree would rebuild it.
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "http_sync/peer_answers.hpp"
#include "zbridge_explorer/explorer_client.hpp"

using nlohmann::json;

namespace {

int depth_of(const json& v) {
  int d = 0;
  if (v.is_structured())
    for (const auto& e : v) d = std::max(d, depth_of(e));
  return v.is_structured() ? d + 1 : 0;
}

// Keys given twice in the envelope, and in the object under "result".
struct Repeats {
  std::set<std::string> envelope, result;
};

Repeats repeats_of(std::string_view body) {
  Repeats out;
  std::set<std::string> top, inner;
  std::string current;
  (void)json::parse(body, [&](int depth, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::key) return true;
    const auto key = parsed.get<std::string>();
    if (depth == 1) {
      current = key;
      if (key == "result") inner.clear();
      if (!top.insert(key).second) out.envelope.insert(key);
    } else if (depth == 2 && current == "result" && !inner.insert(key).second) {
      out.result.insert(key);
    }
    return true;
  }, false);
  return out;
}

bool is_u64(const json& v) { return v.is_number_unsigned(); }
// "-0" is an integer to nlohmann and not to a u64 reader alike; left out.
bool doubtful(const json& v) { return v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0; }

enum class Kind { Text, U64 };

// The members of a record under the common rules (object with every member,
// unknown keys skipped; or an array of exactly the members), none if refused.
std::optional<std::vector<json>> record(const json& v, const std::vector<std::pair<const char*, Kind>>& fields,
                                        const std::set<std::string>& repeated, bool& unsure) {
  std::vector<json> out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const json* m = nullptr;
    if (v.is_object()) {
      if (repeated.contains(fields[i].first)) return std::nullopt;
      auto it = v.find(fields[i].first);
      if (it == v.end()) return std::nullopt;
      m = &*it;
    } else if (v.is_array() && v.size() == fields.size()) {
      m = &v[i];
    } else {
      return std::nullopt;
    }
    if (doubtful(*m)) unsure = true;
    if (fields[i].second == Kind::Text ? !m->is_string() : !is_u64(*m)) return std::nullopt;
    out.push_back(*m);
  }
  return out;
}

struct Envelope {
  bool valid = false;
  const json* result = nullptr;  // null when absent or null
};

Envelope envelope(const json& doc, const Repeats& rep) {
  Envelope e;
  if (!doc.is_object()) return e;
  for (const char* k : {"jsonrpc", "result", "error", "id"})
    if (rep.envelope.contains(k)) return e;
  auto j = doc.find("jsonrpc");
  if (j == doc.end() || !j->is_string()) return e;
  e.valid = true;
  if (auto r = doc.find("result"); r != doc.end() && !r->is_null()) e.result = &*r;
  return e;
}

// A full block answer is read straight into a block; the block (or the
// refusal) must be the one the same rules give over nlohmann's tree.
void check_full_block(std::string_view body, const std::optional<json>& doc, const Repeats& rep) {
  using K = http_sync::FullBlockAnswer::Kind;
  const auto read = http_sync::read_full_block_answer(body);
  const bool readable = read.kind != K::Unreadable;
  if (!doc) {
    if (readable) std::abort();
    return;
  }
  const Envelope e = envelope(*doc, rep);
  if (readable != e.valid) std::abort();
  if (!readable) return;
  if ((read.kind == K::NoResult) != (e.result == nullptr)) std::abort();
  // "-0" is an integer to nlohmann and no integer to the pull reader.
  if (!e.result || body.find("-0") != std::string_view::npos) return;
  const auto rebuilt = http_sync::block_from_sync_json(*e.result);
  if (rebuilt.ok() != (read.kind == K::Block)) std::abort();
  if (rebuilt.ok() ? !(*rebuilt == read.block) : rebuilt.error() != read.error) std::abort();
}

void check_genesis(std::string_view body, const std::optional<json>& doc, const Repeats& rep) {
  auto read = http_sync::read_genesis_answer(body);
  if (!doc) {
    if (read.ok()) std::abort();
    return;
  }
  const Envelope e = envelope(*doc, rep);
  bool unsure = false;
  std::optional<std::vector<json>> want;
  if (e.valid && e.result)
    want = record(*e.result, {{"genesis_hash", Kind::Text}, {"chain_id", Kind::U64}, {"total_supply", Kind::Text}},
                  rep.result, unsure);
  if (unsure) return;
  const bool accepted = e.valid && (!e.result || want);
  if (read.ok() != accepted) std::abort();
  if (!read.ok() || !*read) return;
  if ((*read)->genesis_hash != (*want)[0].get<std::string>() || (*read)->chain_id != (*want)[1].get<std::uint64_t>() ||
      (*read)->total_supply != (*want)[2].get<std::string>())
    std::abort();
}

void check_latest(std::string_view body, const std::optional<json>& doc, const Repeats& rep) {
  auto read = http_sync::read_latest_block_answer(body);
  if (!doc) {
    if (read.ok()) std::abort();
    return;
  }
  const Envelope e = envelope(*doc, rep);
  bool unsure = false;
  std::optional<std::vector<json>> want;
  if (e.valid && e.result)
    want = record(*e.result,
                  {{"height", Kind::U64},
                   {"hash", Kind::Text},
                   {"previous_hash", Kind::Text},
                   {"timestamp", Kind::Text},
                   {"transactions", Kind::U64},
                   {"validator", Kind::Text}},
                  rep.result, unsure);
  if (unsure) return;
  const bool accepted = e.valid && (!e.result || want);
  if (read.ok() != accepted) std::abort();
  if (read.ok() && *read && **read != (*want)[0].get<std::uint64_t>()) std::abort();
}

const std::string kTxid(64, 'a');
constexpr std::string_view kRecipient = "zPub1111111111111111111111111111111111111111";

zbridge::BridgeSettings explorer_settings() {
  zbridge::BridgeSettings s;
  s.custody_address = "bc1qcustody";
  return s;
}

void check_explorer(std::string_view body, const std::optional<json>& doc) {
  using namespace zbridge_explorer;
  // The tip height against from_chars on the same digits.
  std::string_view digits = body;
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!digits.empty() && blank(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && blank(digits.back())) digits.remove_suffix(1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t want = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
  const bool whole = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  const auto tip = read_tip_height(body);
  if (tip.has_value() != whole || (tip && *tip != want)) std::abort();

  auto answer = read_tx_answer(body, kTxid);
  if (!answer.ok()) return;
  if (!doc || answer->doc != *doc) std::abort();
  const json& status = doc->at("status");
  if (!status.at("block_height").is_number_unsigned() || status.at("block_height").get<std::uint64_t>() != answer->block_height ||
      answer->block_height == 0 || status.at("confirmed") != true)
    std::abort();
  const auto settings = explorer_settings();
  auto paid = read_deposit_outputs(answer->doc, settings, kTxid, kRecipient);
  if (!paid.ok()) return;
  // The sum of the custody outputs, and one commitment among the outputs.
  unsigned __int128 sum = 0;
  int commitments = 0;
  for (const auto& out : doc->at("vout")) {
    if (!out.is_object()) continue;
    if (out.value("scriptpubkey_type", json()) == "op_return") ++commitments;
    if (out.value("scriptpubkey_address", json()) == settings.custody_address) sum += out.at("value").get<std::uint64_t>();
  }
  if (sum != *paid || commitments != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<json> doc;
  // nlohmann skips a byte order mark and stops at a NUL byte; JSON has neither.
  const bool foreign = body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos;
  if (json v = json::parse(body, nullptr, false); !v.is_discarded() && !foreign) doc = std::move(v);
  // The pull reader stops at its nesting limit; nlohmann has none.
  if (doc && depth_of(*doc) > 100) return 0;
  const Repeats rep = doc ? repeats_of(body) : Repeats{};
  check_full_block(body, doc, rep);
  check_genesis(body, doc, rep);
  check_latest(body, doc, rep);
  // The explorer's answers are read with nlohmann, which may skip a byte order
  // mark as JSON allows a reader to.
  std::optional<json> explorer_doc = doc;
  if (!doc && body.starts_with("\xEF\xBB\xBF") && body.find('\0') == std::string_view::npos)
    if (json v = json::parse(body, nullptr, false); !v.is_discarded() && depth_of(v) <= 100) explorer_doc = std::move(v);
  check_explorer(body, explorer_doc);
  return 0;
}
