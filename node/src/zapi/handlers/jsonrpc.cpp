/*
 * Turns one JSON-RPC request body into a request record and writes an answer record back as
 * compact JSON. read_jsonrpc_request looks at the first character, hands an object or an array to
 * its own form reader, and both store members through take_field. A single JsonCursor carries the
 * position and the recorded fault through these steps, so a helper that returns false has already
 * recorded why. The answer builders fill only the result or error part and leave the id at its
 * default, and write_jsonrpc_response joins the parts into text.
 */
#include "zapi/handlers/jsonrpc.hpp"

#include <array>

#include <fmt/format.h>

namespace zapi {

namespace {

// The order carries meaning: the index is the case number in take_field, the slot in `seen` and
// the position in the list form. The first three are the ones the object form requires, so `id`
// has to stay last.
constexpr std::array<std::string_view, 4> kFields = {"jsonrpc", "method", "params", "id"};
constexpr std::string_view kRecordName = "struct JsonRpcRequest";

// The replace handler swaps invalid UTF-8 for U+FFFD; the library's default would throw in the
// middle of writing an answer.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Stores one member value into the request; `start` is where the value began.
bool take_field(JsonCursor& cur, JsonRpcRequest& req, std::size_t field, json value, std::size_t start) {
  switch (field) {
    case 0:
    case 1:
      if (!value.is_string())
        return cur.fail(JsonFault::Shape,
                        fmt::format("invalid type: {}, expected a string", describe_json_kind(value)));
      (field == 0 ? req.jsonrpc : req.method) = value.get<std::string>();
      return true;
    case 2:
      req.params = std::move(value);
      // Covers only this value, because both callers clear the flag just before reading it.
      req.params_repeat_key = cur.repeated_key();
      return true;
    default:
      // A null id leaves the same state as an absent one.
      if (value.is_null()) {
        req.id.reset();
        req.id_text = "null";
      } else {
        // The cursor must still stand right after the value, so callers may not skip white space
        // first. With `"id": 1.50 ,` the slice is `1.50`, whereas a dump of the parsed number
        // would give 1.5.
        if (value.is_number() || is_big_integer(value))
          req.id_text = std::string(cur.text().substr(start, cur.pos() - start));
        else
          req.id_text = compact(value);
        req.id = std::move(value);
      }
      return true;
  }
}

// Expects the cursor on the opening brace and leaves it just past the closing one. Members may
// come in any order.
bool read_object_form(JsonCursor& cur, JsonRpcRequest& req) {
  cur.advance();  // '{'
  std::array<bool, 4> seen{};
  cur.skip_ws();
  if (cur.peek() == '}') {
    cur.advance();
  } else {
    while (true) {
      cur.skip_ws();
      if (cur.at_end()) return cur.fail(JsonFault::Syntax, "EOF while parsing an object");
      if (cur.peek() != '"') return cur.fail(JsonFault::Syntax, "key must be a string");
      std::string key;
      if (!cur.read_string(key)) return false;
      cur.skip_ws();
      if (cur.at_end()) return cur.fail(JsonFault::Syntax, "EOF while parsing an object");
      if (cur.peek() != ':') return cur.fail(JsonFault::Syntax, "expected `:`");
      cur.advance();
      // kFields.size() marks an unknown key: its value is still read, so it must be valid JSON,
      // and is then dropped, even when the key repeats.
      std::size_t field = kFields.size();
      for (std::size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i] == key) field = i;
      if (field < kFields.size() && seen[field])
        return cur.fail(JsonFault::Shape, fmt::format("duplicate field `{}`", key));
      cur.skip_ws();
      const std::size_t start = cur.pos();
      json value;
      cur.clear_repeated_key();
      // Depth 1 counts the envelope itself as an open container, so it uses up one level of
      // kMaxJsonDepth.
      if (!cur.read_value(value, 1)) return false;
      if (field < kFields.size()) {
        seen[field] = true;
        if (!take_field(cur, req, field, std::move(value), start)) return false;
      }
      cur.skip_ws();
      if (cur.at_end()) return cur.fail(JsonFault::Syntax, "EOF while parsing an object");
      if (cur.peek() == ',') {
        cur.advance();
        cur.skip_ws();
        // Without this check `{"id":1,}` would loop round and be reported as a key that is not a
        // string.
        if (cur.peek() == '}') return cur.fail(JsonFault::Syntax, "trailing comma");
        continue;
      }
      if (cur.peek() == '}') {
        cur.advance();
        break;
      }
      return cur.fail(JsonFault::Syntax, "expected `,` or `}`");
    }
  }
  // Stops at 3 because `id` may be left out; the first missing name in kFields order is the one
  // reported.
  for (std::size_t i = 0; i < 3; ++i)
    if (!seen[i]) return cur.fail(JsonFault::Shape, fmt::format("missing field `{}`", kFields[i]));
  return true;
}

// Members are taken by position, and here all four are needed: `["2.0","m",[]]` fails with length
// 3, so a caller without an id has to write null.
bool read_list_form(JsonCursor& cur, JsonRpcRequest& req) {
  cur.advance();  // '['
  std::size_t count = 0;
  cur.skip_ws();
  if (cur.peek() != ']') {
    while (true) {
      // Reached with a full count only after a comma, so a fifth element is refused before it is
      // read.
      if (count == kFields.size()) return cur.fail(JsonFault::Shape, "trailing characters");
      cur.skip_ws();
      const std::size_t start = cur.pos();
      json value;
      cur.clear_repeated_key();
      if (!cur.read_value(value, 1)) return false;
      if (!take_field(cur, req, count, std::move(value), start)) return false;
      ++count;
      cur.skip_ws();
      if (cur.at_end()) return cur.fail(JsonFault::Syntax, "EOF while parsing a list");
      if (cur.peek() == ',') {
        cur.advance();
        cur.skip_ws();
        if (cur.peek() == ']') return cur.fail(JsonFault::Syntax, "trailing comma");
        continue;
      }
      if (cur.peek() == ']') break;
      return cur.fail(JsonFault::Syntax, "expected `,` or `]`");
    }
  }
  cur.advance();  // ']'
  if (count < kFields.size())
    return cur.fail(JsonFault::Shape,
                    fmt::format("invalid length {}, expected {} with 4 elements", count, kRecordName));
  return true;
}

}  // namespace

JsonRpcResponse rpc_result(json result) {
  JsonRpcResponse r;
  r.result = std::move(result);
  return r;
}

JsonRpcResponse rpc_result_text(std::string result_text) {
  JsonRpcResponse r;
  // A null placeholder; the writer prefers result_text whenever it is set.
  r.result = json();
  r.result_text = std::move(result_text);
  return r;
}

JsonRpcResponse rpc_error(std::int32_t code, std::string message) {
  JsonRpcResponse r;
  r.error = JsonRpcError{code, std::move(message)};
  return r;
}

JsonRpcResponse rpc_invalid_params(std::string message) { return rpc_error(kInvalidParams, std::move(message)); }

JsonRpcResponse rpc_refusal(std::string message) { return rpc_error(kServerError, std::move(message)); }

std::variant<JsonRpcRequest, JsonReadError> read_jsonrpc_request(std::string_view body) {
  JsonCursor cur(body);
  JsonRpcRequest req;
  cur.skip_ws();
  bool ok = false;
  if (cur.at_end()) {
    cur.fail(JsonFault::Syntax, "EOF while parsing a value");
  } else if (cur.peek() == '{') {
    ok = read_object_form(cur, req);
  } else if (cur.peek() == '[') {
    ok = read_list_form(cur, req);
  } else {
    // A bare scalar is read in full first, so broken JSON gives a Syntax fault and a valid value
    // such as `5` a Shape fault.
    json value;
    if (cur.read_value(value, 0))
      cur.fail(JsonFault::Shape,
               fmt::format("invalid type: {}, expected {}", describe_json_kind(value), kRecordName));
  }
  if (ok) {
    cur.skip_ws();
    if (cur.at_end()) return req;
    cur.fail(JsonFault::Syntax, "trailing characters");
  }
  // Dereferencing is sound because each path that gets here has recorded a fault.
  return *cur.error();
}

std::string write_jsonrpc_response(const JsonRpcResponse& response) {
  std::string out;
  out.reserve(256);
  out += "{\"jsonrpc\":";
  out += compact(json(response.jsonrpc));
  // An error wins over any result, so the two never appear together; with neither set, the result
  // is written as null.
  if (response.error) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(response.error->code);
    out += ",\"message\":";
    out += compact(json(response.error->message));
    out += '}';
  } else {
    out += ",\"result\":";
    if (response.result_text)
      out += *response.result_text;
    else
      out += response.result ? compact(*response.result) : std::string("null");
  }
  out += ",\"id\":";
  // Inserted without escaping, so id_text must already be valid JSON.
  out += response.id_text;
  out += '}';
  return out;
}

}  // namespace zapi
