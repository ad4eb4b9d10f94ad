/*
 * Decides whether a request body may be read as JSON and words the refusal when it may not. The
 * content type comes first, then how the body arrived and its size, then the JSON text itself; the
 * first check to fail settles the status and text. Refusals travel as plain values until
 * refusal_response turns one into an HTTP answer.
 */
#include "zapi/common/extract.hpp"

#include <cctype>

#include "zapi/common/api_request.hpp"

namespace zapi {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for a negative char, hence the cast to unsigned char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

zapi::http::Response refusal_response(const BodyRefusal& refusal) { return text_response(refusal.status, refusal.text); }

bool has_json_content_type(const zapi::http::Request& request) {
  const std::string* value = request.header("content-type");
  if (!value) return false;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // Without a semicolon `semi` is npos and substr keeps the whole value.
  auto semi = v.find(';');
  std::string_view essence = v.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = lower(essence.substr(0, slash));
  std::string subtype = lower(essence.substr(slash + 1));
  if (type.empty() || subtype.empty()) return false;
  for (char c : type)
    if (!is_token_char(c)) return false;
  for (char c : subtype)
    if (!is_token_char(c)) return false;
  if (type != "application") return false;
  // "application/vnd.api+json; charset=utf-8" passes; "application/+json" does not, since
  // something must stand before the suffix.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::optional<BodyRefusal> check_json_body(const zapi::http::Request& request) {
  // Comes before the body state, so an oversized body of the wrong type is answered 415, not 413.
  if (!has_json_content_type(request)) return BodyRefusal{415, std::string(kContentTypeRefusal)};
  switch (request.body_state) {
    case zapi::http::BodyState::Complete:
      // A body of exactly 2,097,152 bytes still passes.
      if (request.body.size() > kJsonBodyLimit)
        return BodyRefusal{413, std::string(kBufferPrefix) + "length limit exceeded"};
      return std::nullopt;
    case zapi::http::BodyState::TooLarge:
      return BodyRefusal{413, std::string(kBufferPrefix) + "length limit exceeded"};
    case zapi::http::BodyState::ReadError:
      return BodyRefusal{400, std::string(kBufferPrefix) + request.body_error};
  }
  return std::nullopt;
}

BodyRefusal syntax_refusal(std::string_view reason) { return {400, std::string(kSyntaxPrefix).append(reason)}; }
BodyRefusal data_refusal(std::string_view reason) { return {422, std::string(kDataPrefix).append(reason)}; }
BodyRefusal query_refusal(std::string_view reason) { return {400, std::string(kQueryPrefix).append(reason)}; }

std::variant<nlohmann::json, BodyRefusal> read_any_json(const zapi::http::Request& request) {
  if (auto refusal = check_json_body(request)) return *refusal;
  bool too_deep = false;
  nlohmann::json::parser_callback_t limit = [&too_deep](int depth, nlohmann::json::parse_event_t event,
                                                         nlohmann::json&) {
    // The outermost object or array starts at depth 0, so 128 nested levels pass and the 129th is
    // refused.
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kJsonDepthLimit) {
      too_deep = true;
      // Throwing ends the parse at once; returning false would only drop this value and read on
      // through the rest of the body.
      throw std::out_of_range("depth");
    }
    return true;
  };
  // The parser takes a NUL byte for the end of the text and would accept what follows it.
  if (auto nul = request.body.find('\0'); nul != std::string::npos)
    return syntax_refusal("a NUL byte at offset " + std::to_string(nul) + " is not allowed in JSON text");
  try {
    return nlohmann::json::parse(request.body, limit);
  } catch (const nlohmann::json::exception& e) {
    // parse_error, and out_of_range for a number beyond a double ("1E400").
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
      what.erase(0, close + 2);
    return syntax_refusal(what);
  } catch (const std::out_of_range&) {
    // The library's own out_of_range derives from json::exception and is caught above. The flag
    // tells the callback's throw from any other std::out_of_range, which is passed on.
    if (too_deep) return syntax_refusal("recursion limit exceeded (more than 128 levels of nesting)");
    throw;
  }
}

}  // namespace zapi
