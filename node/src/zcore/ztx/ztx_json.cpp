/*
 * Converts transactions to and from JSON, with three readers that differ in strictness. The stored
 * form is written as text by tx_to_json and read back from a JsonReader by read_tx_json, where one
 * bad record fails the list. Requests arrive as a parsed value and are refused with a reason that
 * names the first problem found. The lenient readers give no reasons: they put defaults in place
 * of bad values and drop records that lack the essentials.
 */
#include "zcore/ztx/ztx_json.hpp"

#include <charconv>

#include <fmt/format.h>

#include "ztypes/amount_codec.hpp"
#include "ztypes/amount_json.hpp"

namespace ztx {

using nlohmann::json;
using ztypes::err;
using ztypes::JsonReader;
using ztypes::Result;
using ztypes::Status;

using ztypes::append_json_uint;

// Appends to the text directly, without building a JSON tree. The payload becomes an array of
// numbers, so the bytes 01 ff are written as [1,255].
void tx_to_json(const ZTx& tx, std::string& out) {
  out += "{\"sender\":";
  ztypes::append_json_string(out, tx.sender);
  out += ",\"receiver\":";
  ztypes::append_json_string(out, tx.receiver);
  out += ",\"amount\":";
  ztypes::write_amount_json_text(tx.amount, out);
  out += ",\"fee\":";
  ztypes::write_amount_json_text(tx.fee, out);
  out += ",\"nonce\":";
  append_json_uint(out, tx.nonce);
  out += ",\"signature\":";
  ztypes::append_json_string(out, tx.signature);
  out += ",\"data_payload\":[";
  bool first = true;
  for (auto b : tx.data_payload) {
    if (!first) out += ',';
    first = false;
    append_json_uint(out, b);
  }
  out += "]}";
}

namespace {

// Appends to the vector, so the caller has to clear it first. A number above 255 is refused by the
// limit given to the reader.
Status read_payload(JsonReader& r, std::vector<std::uint8_t>& out) {
  return ztypes::read_list(r, [&]() -> Status {
    auto b = r.read_unsigned(255, "u8");
    if (!b) return std::move(b).take_error();
    out.push_back(static_cast<std::uint8_t>(*b));
    return {};
  });
}

Status read_stored_tx(JsonReader& r, ZTx& tx) {
  // The case numbers below are positions in this name list, with signature at 5 and the payload at
  // 6. The request table further down has those two the other way round, so the numbers cannot be
  // shared.
  return ztypes::read_record(
      r, "ZTx", {"sender", "receiver", "amount", "fee", "nonce", "signature", "data_payload"}, 0,
      [&](std::size_t field) -> Status {
        switch (field) {
          case 0:
          case 1:
          case 5: {
            auto s = r.read_string();
            if (!s) return std::move(s).take_error();
            (field == 0 ? tx.sender : field == 1 ? tx.receiver : tx.signature) = std::move(*s);
            return {};
          }
          case 2:
          case 3: {
            auto a = ztypes::read_amount_json_text(r);
            if (!a) return std::move(a).take_error();
            (field == 2 ? tx.amount : tx.fee) = *a;
            return {};
          }
          case 4: {
            auto n = r.read_u64();
            if (!n) return std::move(n).take_error();
            tx.nonce = *n;
            return {};
          }
          default:
            tx.data_payload.clear();
            return read_payload(r, tx.data_payload);
        }
      });
}

}  // namespace

// Each record is added only once it has been read in full, and an error in a later one discards
// those before it.
Result<std::vector<ZTx>> read_tx_json(JsonReader& r) {
  std::vector<ZTx> txs;
  auto status = ztypes::read_list(r, [&]() -> Status {
    ZTx tx;
    if (auto s = read_stored_tx(r, tx); !s) return s;
    txs.push_back(std::move(tx));
    return {};
  });
  if (!status) return std::move(status).take_error();
  return txs;
}

namespace {

// The order matters twice: request_field switches on these positions, and a request sent as an
// array gives its values in this order.
constexpr std::string_view kRequestFields[] = {"sender", "receiver", "amount", "fee",
                                               "nonce",  "data_payload", "signature"};

// Moves the text out of the JSON value, which is why the value is taken as non-const and should
// not be read again.
Status request_string(json& v, std::string& out) {
  if (!v.is_string()) return err(ztypes::invalid_type_text(v, "a string"));
  out = std::move(v.get_ref<std::string&>());
  return {};
}

Status request_u64(const json& v, std::uint64_t& out) {
  // The unsigned test comes first because the library's integer test is also true for unsigned
  // numbers, and a value above 2^63 - 1 would not survive the signed read. A number with a
  // fraction or exponent matches neither and is refused as a wrong type.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return err(fmt::format("invalid value: integer `{}`, expected u64", i));
    out = static_cast<std::uint64_t>(i);
    return {};
  }
  return err(ztypes::invalid_type_text(v, "u64"));
}

// Takes only an array of integers from 0 to 255, held as signed or unsigned numbers; the first
// element outside that ends the reading with an error.
Status request_payload(const json& v, std::vector<std::uint8_t>& out) {
  if (!v.is_array()) return err(ztypes::invalid_type_text(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_number_unsigned()) {
      auto u = e.get<std::uint64_t>();
      if (u > 255) return err(fmt::format("invalid value: integer `{}`, expected u8", u));
      out.push_back(static_cast<std::uint8_t>(u));
    } else if (e.is_number_integer()) {
      auto i = e.get<std::int64_t>();
      if (i < 0 || i > 255) return err(fmt::format("invalid value: integer `{}`, expected u8", i));
      out.push_back(static_cast<std::uint8_t>(i));
    } else {
      return err(ztypes::invalid_type_text(e, "u8"));
    }
  }
  return {};
}

Status request_field(TransactionRequest& req, std::size_t field, json& v) {
  switch (field) {
    case 0: return request_string(v, req.sender);
    case 1: return request_string(v, req.receiver);
    case 2:
    case 3: {
      auto a = ztypes::amount_from_json_value(v);
      if (!a) return std::move(a).take_error();
      (field == 2 ? req.amount : req.fee) = *a;
      return {};
    }
    case 4: return request_u64(v, req.nonce);
    case 5: return request_payload(v, req.data_payload);
    default: return request_string(v, req.signature);
  }
}

}  // namespace

// Accepts an object with named members or an array of exactly seven values. The request's texts
// are moved out of the value, so the caller gives it up even when the call fails.
Result<TransactionRequest> tx_from_json_value(json&& value) {
  TransactionRequest req;
  constexpr std::size_t kFields = std::size(kRequestFields);
  if (value.is_object()) {
    // Members come in key order, as a parsed object holds them; the first
    // bad value wins over a missing field.
    bool seen[kFields] = {};
    for (auto& [key, member] : value.items()) {
      // A key that matches no name falls through this loop and is ignored.
      for (std::size_t i = 0; i < kFields; ++i) {
        if (key == kRequestFields[i]) {
          if (auto s = request_field(req, i, member); !s) return std::move(s).take_error();
          seen[i] = true;
          break;
        }
      }
    }
    // Reports the first missing name in table order, so an empty object is refused for its sender.
    for (std::size_t i = 0; i < kFields; ++i) {
      if (!seen[i]) return err(fmt::format("missing field `{}`", kRequestFields[i]));
    }
    return req;
  }
  if (value.is_array()) {
    std::size_t count = value.size();
    // The values are read before the length is judged: an array of three with a bad second value
    // reports that value, not the length.
    for (std::size_t i = 0; i < kFields && i < count; ++i) {
      if (auto s = request_field(req, i, value[i]); !s) return std::move(s).take_error();
    }
    if (count < kFields) {
      return err(fmt::format("invalid length {}, expected struct TransactionRequest with 7 elements", count));
    }
    if (count > kFields) return err(fmt::format("invalid length {}, expected fewer elements in array", count));
    return req;
  }
  return err(ztypes::invalid_type_text(value, "struct TransactionRequest"));
}

namespace {

// A missing key, text that does not parse, a negative or fractional number and any other type give
// 0, so the caller cannot tell them from a real zero.
ztypes::Amount lenient_amount(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_string()) {
    auto a = ztypes::parse_amount_text(it->get_ref<const std::string&>());
    return a ? *a : 0;
  }
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// A JSON integer from 0 to 2^64 - 1.
std::optional<std::uint64_t> lenient_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// Gives none unless the value is an object with text for sender and receiver and a nonce of some
// kind. Past that point nothing fails: an unusable nonce becomes 0, and a signature that is not
// text stays empty.
std::optional<ZTx> tx_from_json_lenient(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto sender = value.find("sender");
  auto receiver = value.find("receiver");
  auto nonce = value.find("nonce");
  if (sender == value.end() || !sender->is_string()) return std::nullopt;
  if (receiver == value.end() || !receiver->is_string()) return std::nullopt;
  if (nonce == value.end()) return std::nullopt;
  ZTx tx;
  tx.sender = sender->get<std::string>();
  tx.receiver = receiver->get<std::string>();
  tx.amount = lenient_amount(value, "amount");
  tx.fee = lenient_amount(value, "fee");
  tx.nonce = lenient_u64(*nonce).value_or(0);
  if (auto sig = value.find("signature"); sig != value.end() && sig->is_string()) tx.signature = sig->get<std::string>();
  if (auto payload = value.find("data_payload"); payload != value.end() && payload->is_array()) {
    for (const auto& e : *payload) {
      // Keeps the low byte, so 300 is stored as 44. Elements that are not integers from zero up
      // are skipped, which can leave the payload shorter than the array.
      if (auto b = lenient_u64(e)) tx.data_payload.push_back(static_cast<std::uint8_t>(*b & 0xFF));
    }
  }
  return tx;
}

// Unusable elements are left out, so a position in the result need not match the position in the
// input. A value that is not an array gives an empty list.
std::vector<ZTx> txs_from_json_lenient(const json& elements) {
  std::vector<ZTx> txs;
  if (!elements.is_array()) return txs;
  for (const auto& e : elements) {
    if (auto tx = tx_from_json_lenient(e)) txs.push_back(std::move(*tx));
  }
  return txs;
}

// Builds a JSON tree for callers that need a value, while tx_to_json writes text. The library's
// default object sorts its keys, so dumping this value puts amount first, not sender.
json tx_to_json_value(const ZTx& tx) {
  json payload = json::array();
  payload.get_ref<json::array_t&>().reserve(tx.data_payload.size());
  for (auto b : tx.data_payload) payload.push_back(b);
  return json{{"sender", tx.sender},
              {"receiver", tx.receiver},
              {"amount", ztypes::amount_to_json(tx.amount)},
              {"fee", ztypes::amount_to_json(tx.fee)},
              {"nonce", tx.nonce},
              {"signature", tx.signature},
              {"data_payload", std::move(payload)}};
}

}  // namespace ztx
