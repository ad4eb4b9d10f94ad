/*
 * Turns JSON request bodies into records, or into the refusal a route sends back. Both entry
 * points, read_body for the typed records and read_body_fields for records described at run time,
 * call check_json_body before any parsing. read_body_with then opens a JsonReader, and
 * read_members passes each member to a reader for its type, which puts the member's path in front
 * of a fault. The wording of that fault finally decides between a syntax and a data refusal, so
 * message texts here are part of the control flow.
 */
#include "zapi/rest/bodies.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "zapi/rest/body_fields.hpp"
#include "ztypes/json_reader.hpp"

namespace zapi::rest {

namespace {

using ztypes::Error;
using ztypes::JsonReader;
using ztypes::Result;
using ztypes::Status;

// The reader's texts that mean "well-formed JSON, wrong shape" (422); every
// other text is a syntax fault (400). A member's path may come first
// ("amount: ", "[1]: "); reader texts never start with a bare word and ": ".
bool is_data_fault(std::string_view message) {
  // Strips one leading path. "amount: invalid type" has the head "amount" and "[1]: invalid
  // length" has "1" once its brackets are gone, so both are cut to the fault itself. In "invalid
  // type: ..." the head contains a space, so it is no path and the message stays whole.
  if (auto colon = message.find(": "); colon != std::string_view::npos) {
    std::string_view head = message.substr(0, colon);
    if (head.size() > 2 && head.front() == '[' && head.back() == ']') head = head.substr(1, head.size() - 2);
    bool path = !head.empty();
    // The cast is required: isalnum is undefined for negative char values.
    for (char c : head)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) path = false;
    if (path) message.remove_prefix(colon + 2);
  }
  // These prefixes must match the reader's wording exactly; a kind missing here would be answered
  // as a syntax fault.
  constexpr std::array<std::string_view, 6> kinds = {"invalid type", "invalid value", "invalid length",
                                                     "missing field", "duplicate field", "unknown variant"};
  for (auto kind : kinds)
    if (message.starts_with(kind)) return true;
  return false;
}

// Looks at the first character so that a string, boolean or null is reported as a wrong type, not
// as a malformed number. Integers are accepted and converted, which rounds beyond 2^53:
// 9007199254740993 becomes 9007199254740992.
Result<double> read_f64(JsonReader& r) {
  const int c = r.peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = r.read_number_token();
    if (!n) return std::move(n).take_error();
    switch (n->kind) {
      case ztypes::JsonNumber::Kind::Unsigned: return static_cast<double>(n->u);
      case ztypes::JsonNumber::Kind::Signed: return static_cast<double>(n->i);
      case ztypes::JsonNumber::Kind::Float: return n->f;
    }
  }
  return r.invalid_type("f64");
}

// One member's reading: its errors carry the member's path.
struct Member {
  // A view of the name held by the record's shape, so a Member must not outlive the read.
  std::string_view name;
  std::size_t index = 0;
  bool array_form = false;
};

// For the third member of SendTxReq the prefix is "amount: " in the object form and "[2]: " in the
// array form, where the sender wrote no names. Only the message of the error changes.
Error with_path(const Member& m, Error e) {
  std::string path(m.name);
  if (m.array_form) path = fmt::format("[{}]", m.index);
  path += ": ";
  path += e.message;
  e.message = std::move(path);
  return e;
}

// Writes `out` only on success; after a fault it keeps its earlier value, which for an optional
// member is its default.
template <class T>
Status assign(const Member& m, Result<T> read, T& out) {
  if (!read) return with_path(m, std::move(read).take_error());
  out = std::move(*read);
  return {};
}

// The one text record reader of the request bodies: the record of `shape`,
// read_member(r, member) reading member `member.index`, whose faults carry
// the member's path.
template <class ReadMember>
Status read_members(JsonReader& r, const ztypes::RecordShape& shape, ReadMember&& read_member) {
  // Must be taken before read_record moves past the opening bracket; every member's path depends
  // on it.
  const bool array_form = r.peek() == '[';
  return ztypes::read_record(r, shape, [&](std::size_t i) { return read_member(r, Member{shape.fields[i], i, array_form}); });
}

// Members marked in `optional_mask` may be absent from the object form;
// those marked in `tail_mask` (defaulted members) may be left off the end of
// the array form.
template <class ReadMember>
Status read_members(JsonReader& r, std::string_view name, std::initializer_list<std::string_view> fields,
                    std::uint64_t optional_mask, std::uint64_t tail_mask, ReadMember&& read_member) {
  // Bit i of either mask stands for the i-th name in `fields`, lowest bit first. The shape only
  // views the list, which lives until the caller's call ends.
  return read_members(r, ztypes::RecordShape{name, {fields.begin(), fields.size()}, optional_mask, tail_mask},
                      std::forward<ReadMember>(read_member));
}

Status text(JsonReader& r, const Member& m, std::string& out) { return assign(m, r.read_string(), out); }
Status optional_text(JsonReader& r, const Member& m, std::optional<std::string>& out) {
  return assign(m, r.read_optional_string(), out);
}
Status number(JsonReader& r, const Member& m, double& out) { return assign(m, read_f64(r), out); }

// Declared without a general definition, so each record type needs its own specialisation below.
// In each, the member indexes follow the order of the name list, and list, masks and index cases
// have to change together.
template <class T>
Status read_record_of(JsonReader& r, T& out);

// Bit 0 makes the password optional in the object form, so {} reads. The zero tail mask still
// requires the element in the array form.
template <>
Status read_record_of(JsonReader& r, CreateAccountReq& out) {
  return read_members(r, "CreateAccountReq", {"password"}, 0b1, 0,
                      [&](JsonReader& rd, const Member& m) { return optional_text(rd, m, out.password); });
}

// 0b10 is bit 1, the password; the key at bit 0 is required.
template <>
Status read_record_of(JsonReader& r, ImportAccountReq& out) {
  return read_members(r, "ImportAccountReq", {"privateKey", "password"}, 0b10, 0, [&](JsonReader& rd, const Member& m) {
    return m.index == 0 ? text(rd, m, out.privateKey) : optional_text(rd, m, out.password);
  });
}

// 0b11000 lets the object form omit password (bit 3) and signature (bit 4), while 0b10000 lets the
// array form drop only the signature. So ["a","b",1.5,"p"] reads with no signature, but three
// elements are too few.
template <>
Status read_record_of(JsonReader& r, SendTxReq& out) {
  // `signature` came after the four-member array form, so it may be left off.
  return read_members(r, "SendTxReq", {"from", "to", "amount", "password", "signature"}, 0b11000, 0b10000,
                      [&](JsonReader& rd, const Member& m) -> Status {
                        switch (m.index) {
                          case 0: return text(rd, m, out.from);
                          case 1: return text(rd, m, out.to);
                          case 2: return number(rd, m, out.amount);
                          case 3: return optional_text(rd, m, out.password);
                          default: return optional_text(rd, m, out.signature);
                        }
                      });
}

// Bits 3 to 5, both currencies and the key, may be absent from either form. They are plain
// strings, so an absent one stays "" and a handler cannot tell it from one sent empty.
template <>
Status read_record_of(JsonReader& r, CrossBorderPaymentReq& out) {
  return read_members(r, "CrossBorderPaymentReq",
                      {"from_address", "to_address", "amount", "from_currency", "to_currency", "private_key"}, 0b111000, 0b111000,
                      [&](JsonReader& rd, const Member& m) -> Status {
                        switch (m.index) {
                          case 0: return text(rd, m, out.from_address);
                          case 1: return text(rd, m, out.to_address);
                          case 2: return number(rd, m, out.amount);
                          case 3: return text(rd, m, out.from_currency);
                          case 4: return text(rd, m, out.to_currency);
                          default: return text(rd, m, out.private_key);
                        }
                      });
}

// 0b11100 makes the three members after the amount optional in the object form; the array form may
// drop only the last, so it needs at least four elements.
template <>
Status read_record_of(JsonReader& r, StakeReq& out) {
  return read_members(r, "StakeReq", {"address", "amount", "validatorAddress", "password", "signature"}, 0b11100, 0b10000,
                      [&](JsonReader& rd, const Member& m) -> Status {
                        switch (m.index) {
                          case 0: return text(rd, m, out.address);
                          case 1: return number(rd, m, out.amount);
                          case 2: return optional_text(rd, m, out.validatorAddress);
                          case 3: return optional_text(rd, m, out.password);
                          default: return optional_text(rd, m, out.signature);
                        }
                      });
}

template <>
Status read_record_of(JsonReader& r, ClaimRewardsReq& out) {
  return read_members(r, "ClaimRewardsReq", {"address", "password"}, 0b10, 0, [&](JsonReader& rd, const Member& m) {
    return m.index == 0 ? text(rd, m, out.address) : optional_text(rd, m, out.password);
  });
}

// The signature may be missing from both forms and is then the empty string, not an unset
// optional.
template <>
Status read_record_of(JsonReader& r, RegisterValidatorPaidReq& out) {
  return read_members(r, "RegisterValidatorPaidReq", {"address", "signature"}, 0b10, 0b10,
                      [&](JsonReader& rd, const Member& m) {
                        return m.index == 0 ? text(rd, m, out.address) : text(rd, m, out.signature);
                      });
}

// The array order is set by this list, with amount before token, and not by the struct, which
// declares them the other way round. Token may be absent from an object but not from an array.
template <>
Status read_record_of(JsonReader& r, BridgeQuoteReq& out) {
  return read_members(r, "BridgeQuoteReq", {"fromChain", "toChain", "amount", "token"}, 0b1000, 0,
                      [&](JsonReader& rd, const Member& m) -> Status {
                        switch (m.index) {
                          case 0: return text(rd, m, out.fromChain);
                          case 1: return text(rd, m, out.toChain);
                          case 2: return number(rd, m, out.amount);
                          default: return optional_text(rd, m, out.token);
                        }
                      });
}

BodyRefusal read_refusal(std::string_view message) {
  return is_data_fault(message) ? data_refusal(message) : syntax_refusal(message);
}

// Reads a body's text with read(reader); a fault becomes the refusal the
// route answers with.
template <class Read>
std::optional<BodyRefusal> read_body_with(std::string_view body, Read&& read) {
  JsonReader reader(body, ztypes::JsonDialect::Bodies);
  if (auto status = read(reader); !status) return read_refusal(status.error());
  return std::nullopt;
}

// Stores the value as JSON for records whose fields are known only at run time. An optional
// without a value becomes null, the same as one left out.
Status read_field_value(JsonReader& r, const Member& m, FieldKind kind, nlohmann::json& out) {
  switch (kind) {
    case FieldKind::String: {
      std::string value;
      if (auto s = text(r, m, value); !s) return s;
      out = std::move(value);
      return {};
    }
    case FieldKind::OptionalString: {
      std::optional<std::string> value;
      if (auto s = optional_text(r, m, value); !s) return s;
      out = value ? nlohmann::json(std::move(*value)) : nlohmann::json(nullptr);
      return {};
    }
    case FieldKind::OptionalU64: {
      // No number starts with 'n', so one character settles the choice; read_ident then checks the
      // whole word.
      if (r.peek() == 'n') {
        out = nullptr;
        return r.read_ident("null");
      }
      std::uint64_t value = 0;
      if (auto s = assign(m, r.read_u64(), value); !s) return s;
      out = value;
      return {};
    }
  }
  return {};
}

// A top-level string member of an object body, read apart from the record.
std::string string_member(std::string_view body, std::string_view name) {
  // Walks the body a second time from its start. Anything but an object gives "", and a fault on
  // the way returns what was found so far.
  JsonReader r(body, ztypes::JsonDialect::Bodies);
  if (r.peek() != '{' || !r.begin_object()) return {};
  std::string key, found;
  bool first = true;
  for (;;) {
    auto more = r.next_key(key, first);
    if (!more || !*more) return found;
    // A value of another type is skipped like any other member. A later string under the same name
    // replaces an earlier one.
    if (key == name && r.peek() == '"') {
      auto text = r.read_string_token();
      if (!text) return found;
      found = std::move(*text);
    } else if (!r.skip_value()) {
      return found;
    }
  }
}

}  // namespace

}  // namespace zapi::rest

std::variant<zapi::BodyRecord, zapi::BodyRefusal> zapi::read_body_fields(const zapi::http::Request& request,
                                                                         std::string_view name,
                                                                         std::initializer_list<BodyField> fields) {
  using namespace zapi::rest;
  if (auto refusal = check_json_body(request)) return *refusal;
  std::vector<std::string_view> names;
  std::uint64_t optional_mask = 0;
  for (const auto& field : fields) {
    // The shift uses the size before the push, which is this field's index: kinds String,
    // OptionalU64, OptionalString give 0b110. The 64-bit mask limits a record to 64 fields.
    if (field.kind != FieldKind::String) optional_mask |= std::uint64_t{1} << names.size();
    names.push_back(field.name);
  }
  // These records' array form lists every field, optional ones included.
  const ztypes::RecordShape shape{name, names, optional_mask, 0};
  BodyRecord record;
  // Sized and filled with null up front, because members are stored by index in whatever order
  // they arrive and absent optional ones are never visited.
  record.fields.assign(fields.size(), nlohmann::json(nullptr));
  bool array_form = false;
  auto refusal = read_body_with(request.body, [&](JsonReader& reader) {
    array_form = reader.peek() == '[';
    return read_members(reader, shape, [&](JsonReader& r, const Member& m) {
      return read_field_value(r, m, (fields.begin() + m.index)->kind, record.fields[m.index]);
    });
  });
  if (refusal) return *refusal;
  // Runs only once the record has been accepted. The array form has no member names, so its
  // signature stays empty.
  if (!array_form) record.signature = string_member(request.body, "signature");
  return record;
}

std::string zapi::body_string_member(const zapi::http::Request& request, std::string_view name) {
  return zapi::rest::string_member(request.body, name);
}

namespace zapi::rest {

// The record starts from its defaults, which is what absent optional members keep. On a refusal
// the partly filled record is dropped.
template <class T>
BodyRead<T> read_body_text(std::string_view body) {
  T record;
  if (auto refusal = read_body_with(body, [&](JsonReader& reader) { return read_record_of(reader, record); }))
    return *refusal;
  return record;
}

template <class T>
BodyRead<T> read_body(const zapi::http::Request& request) {
  if (auto refusal = check_json_body(request)) return *refusal;
  return read_body_text<T>(request.body);
}

// The header only declares these templates, so other sources can link only against the types
// instantiated here. A new record needs a line in this list as well as a read_record_of
// specialisation.
#define ZAPI_REST_BODY(T)                                              \
  template BodyRead<T> read_body<T>(const zapi::http::Request&);       \
  template BodyRead<T> read_body_text<T>(std::string_view);
ZAPI_REST_BODY(CreateAccountReq)
ZAPI_REST_BODY(ImportAccountReq)
ZAPI_REST_BODY(SendTxReq)
ZAPI_REST_BODY(CrossBorderPaymentReq)
ZAPI_REST_BODY(StakeReq)
ZAPI_REST_BODY(ClaimRewardsReq)
ZAPI_REST_BODY(RegisterValidatorPaidReq)
ZAPI_REST_BODY(BridgeQuoteReq)
#undef ZAPI_REST_BODY

}  // namespace zapi::rest
