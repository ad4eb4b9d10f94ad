// A body given to each "/api" request record. nlohmann reads the same text
// and a small table says what the record wants of it; the two must agree: a
// body read gives the same members, a well-formed body of the right shape is
// read, one of the wrong shape is refused (422 but for extra array elements),
// and malformed JSON is never read: a number past the double range is
// malformed to both, in an extra member too. Text after the record is ignored.
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zapi/rest/bodies.hpp"

using namespace zapi::rest;
using nlohmann::json;

namespace {

enum class Kind { Text, OptText, Number };
struct Field {
  const char* name;
  Kind kind;
  bool may_be_absent;  // from the object form
  bool tail;           // may be left off the end of the array form
};
using Value = std::variant<std::optional<std::string>, double>;

int depth_of(const json& v) {
  int d = 0;
  if (v.is_structured())
    for (const auto& e : v) d = std::max(d, depth_of(e));
  return v.is_structured() ? d + 1 : 0;
}

std::optional<Value> member(const json& v, Kind kind) {
  switch (kind) {
    case Kind::Text:
      if (!v.is_string()) return std::nullopt;
      return Value{std::optional<std::string>(v.get<std::string>())};
    case Kind::OptText:
      if (v.is_null()) return Value{std::optional<std::string>()};
      if (!v.is_string()) return std::nullopt;
      return Value{std::optional<std::string>(v.get<std::string>())};
    case Kind::Number:
      if (!v.is_number()) return std::nullopt;
      return Value{v.get<double>()};
  }
  return std::nullopt;
}

Value absent(Kind kind) {
  if (kind == Kind::Number) return Value{0.0};
  if (kind == Kind::Text) return Value{std::optional<std::string>(std::string())};
  return Value{std::optional<std::string>()};
}

// The members nlohmann's reading gives, or none when the shape is wrong.
// `repeated` is true when a member of the record appears twice.
std::optional<std::vector<Value>> reference(const json& body, const std::vector<Field>& fields, bool repeated) {
  std::vector<Value> out;
  if (body.is_object()) {
    if (repeated) return std::nullopt;
    for (const auto& f : fields) {
      auto it = body.find(f.name);
      if (it == body.end()) {
        if (!f.may_be_absent) return std::nullopt;
        out.push_back(absent(f.kind));
        continue;
      }
      auto v = member(*it, f.kind);
      if (!v) return std::nullopt;
      out.push_back(*v);
    }
    return out;
  }
  if (!body.is_array() || body.size() > fields.size()) return std::nullopt;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= body.size()) {
      if (!fields[i].tail) return std::nullopt;
      out.push_back(absent(fields[i].kind));
      continue;
    }
    auto v = member(body[i], fields[i].kind);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

Value text(const std::string& s) { return Value{std::optional<std::string>(s)}; }
Value opt(const std::optional<std::string>& s) { return Value{s}; }

std::vector<Value> values(const CreateAccountReq& r) { return {opt(r.password)}; }
std::vector<Value> values(const ImportAccountReq& r) { return {text(r.privateKey), opt(r.password)}; }
std::vector<Value> values(const SendTxReq& r) {
  return {text(r.from), text(r.to), Value{r.amount}, opt(r.password), opt(r.signature)};
}
std::vector<Value> values(const CrossBorderPaymentReq& r) {
  return {text(r.from_address), text(r.to_address),  Value{r.amount},
          text(r.from_currency), text(r.to_currency), text(r.private_key)};
}
std::vector<Value> values(const StakeReq& r) {
  return {text(r.address), Value{r.amount}, opt(r.validatorAddress), opt(r.password), opt(r.signature)};
}
std::vector<Value> values(const ClaimRewardsReq& r) { return {text(r.address), opt(r.password)}; }
std::vector<Value> values(const RegisterValidatorPaidReq& r) { return {text(r.address), text(r.signature)}; }
std::vector<Value> values(const BridgeQuoteReq& r) {
  return {text(r.fromChain), text(r.toChain), Value{r.amount}, opt(r.token)};
}

// Top-level keys seen twice, for each record's member names.
std::set<std::string> repeated_keys(std::string_view body) {
  std::set<std::string> seen, twice;
  (void)json::parse(body, [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) twice.insert(key);
    }
    return true;
  }, false);
  return twice;
}

// The JSON value at the start of the body, as nlohmann reads it when the rest
// of the text is left alone. nlohmann skips a byte order mark; JSON has none.
std::optional<std::string_view> leading_value(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  std::istringstream in{std::string(body)};
  try {
    json value;
    in >> value;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  in.clear();
  const auto end = in.tellg();
  return body.substr(0, end < 0 ? body.size() : static_cast<std::size_t>(end));
}

template <class T>
void check(std::string_view body, const std::optional<json>& parsed, const std::set<std::string>& twice,
           const std::vector<Field>& fields) {
  const BodyRead<T> read = read_body_text<T>(body);
  const T* record = std::get_if<T>(&read);
  if (!parsed) {
    // Malformed JSON is never read; nlohmann has no nesting limit, so that
    // is its only disagreement on what is malformed.
    if (record) std::abort();
    return;
  }
  if (depth_of(*parsed) > 100) return;
  bool repeated = false;
  for (const auto& f : fields) repeated |= twice.contains(f.name);
  const auto expected = reference(*parsed, fields, repeated);
  if (!expected) {
    // Extra array elements are "trailing characters", a syntax fault.
    const bool long_array = parsed->is_array() && parsed->size() > fields.size();
    if (record || (!long_array && std::get<zapi::BodyRefusal>(read).status != 422)) std::abort();
    return;
  }
  if (!record || values(*record) != *expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<json> parsed;
  std::set<std::string> twice;
  if (auto value = leading_value(body)) {
    if (json v = json::parse(*value, nullptr, false); !v.is_discarded()) parsed = std::move(v);
    if (parsed) twice = repeated_keys(*value);
  }
  using K = Kind;
  check<CreateAccountReq>(body, parsed, twice, {{"password", K::OptText, true, false}});
  check<ImportAccountReq>(body, parsed, twice,
                          {{"privateKey", K::Text, false, false}, {"password", K::OptText, true, false}});
  check<SendTxReq>(body, parsed, twice,
                   {{"from", K::Text, false, false},
                    {"to", K::Text, false, false},
                    {"amount", K::Number, false, false},
                    {"password", K::OptText, true, false},
                    {"signature", K::OptText, true, true}});
  check<CrossBorderPaymentReq>(body, parsed, twice,
                               {{"from_address", K::Text, false, false},
                                {"to_address", K::Text, false, false},
                                {"amount", K::Number, false, false},
                                {"from_currency", K::Text, true, true},
                                {"to_currency", K::Text, true, true},
                                {"private_key", K::Text, true, true}});
  check<StakeReq>(body, parsed, twice,
                  {{"address", K::Text, false, false},
                   {"amount", K::Number, false, false},
                   {"validatorAddress", K::OptText, true, false},
                   {"password", K::OptText, true, false},
                   {"signature", K::OptText, true, true}});
  check<ClaimRewardsReq>(body, parsed, twice,
                         {{"address", K::Text, false, false}, {"password", K::OptText, true, false}});
  check<RegisterValidatorPaidReq>(body, parsed, twice,
                                  {{"address", K::Text, false, false}, {"signature", K::Text, true, true}});
  check<BridgeQuoteReq>(body, parsed, twice,
                        {{"fromChain", K::Text, false, false},
                         {"toChain", K::Text, false, false},
                         {"amount", K::Number, false, false},
                         {"token", K::OptText, true, false}});
  return 0;
}
