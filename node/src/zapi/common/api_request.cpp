/*
 * Builds the answers of the route handlers and looks up their path and query parameters. Text and
 * JSON answers end in one builder that sets status, content type and body. A JSON value is first
 * dumped compactly; if it holds a float anywhere, the text is then scanned and its float tokens
 * are written again in one layout, while strings and integers pass through as they are.
 */
#include "zapi/common/api_request.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zapi {

// The view points into `params`, so it must not outlive them. With a repeated name the first pair
// wins.
std::string_view ApiRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

std::vector<std::pair<std::string, std::string>> ApiRequest::query_pairs() const {
  return zapi::http::decode_query(http.query);
}

namespace {

zapi::http::Response body_response(int status, std::string_view content_type, std::string body) {
  zapi::http::Response r;
  r.status = status;
  r.add_header("content-type", content_type);
  r.body = std::move(body);
  return r;
}

bool holds_float(const nlohmann::json& value) {
  if (value.is_number_float()) return true;
  if (!value.is_structured()) return false;
  for (const auto& item : value)
    if (holds_float(item)) return true;
  return false;
}

// Every float token of a compact JSON text in the answers' layout.
std::string rewrite_floats(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Digits inside a string must stay as they are, so the scan tracks quotes; `escaped` keeps an
  // escaped quote from ending the string.
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    // In compact JSON a number ends at a comma or a closing bracket, or with the text when it is
    // the whole answer.
    const std::size_t end = text.find_first_of(",]}", i);
    const std::string token = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i += token.size();
    if (token.find_first_of(".eE") == std::string::npos) {
      out += token;  // an integer
      continue;
    }
    out += answer_float_text(std::strtod(token.c_str(), nullptr));
  }
  return out;
}

}  // namespace

std::string answer_float_text(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (text.front() == '-') {
    out = "-";
    text.remove_prefix(1);
  }
  const auto e_at = text.find('e');
  std::string digits(text.substr(0, e_at));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // 1500 is "1.5e+03": digits "15", point 4, written "1500.0". 0.00015 has point -3 and gets three
  // zeros after "0."; 1.5e-7 has point -6 and keeps its exponent.
  const int point = std::stoi(std::string(text.substr(e_at + 1))) + 1;  // digits before the point
  const int count = static_cast<int>(digits.size());
  if (count <= point && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else if (0 < point && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (count > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(point - 1);
  }
  return out;
}

zapi::http::Response text_response(int status, std::string body) {
  return body_response(status, "text/plain; charset=utf-8", std::move(body));
}

zapi::http::Response json_text_response(int status, std::string json_text) {
  return body_response(status, "application/json", std::move(json_text));
}

zapi::http::Response json_response(int status, const nlohmann::json& value) {
  // With the library's default handler, dump would throw on invalid UTF-8 instead of answering.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (holds_float(value)) text = rewrite_floats(text);
  return json_text_response(status, std::move(text));
}

}  // namespace zapi
