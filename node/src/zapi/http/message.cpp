/*
 * Turns wire text into request data and answers back into wire text. Header lookup and editing
 * rest on one ASCII case-blind comparison, which the HTTP/1.x head writer also uses to vet and
 * group names. Query text is split into pairs first and decoded afterwards, through the same
 * percent decoder that is offered for paths. Nothing here keeps state between calls.
 */
#include "zapi/http/message.hpp"

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "ztypes/utf8.hpp"

namespace zapi::http {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Returns -1 for a character that is no hex digit; percent_decode relies on that to leave a
// malformed escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is replaced before percent-decoding, so an escaped plus survives: "a+b%2Bc" gives "a b+c".
std::string form_decode(std::string_view text) {
  std::string plus;
  plus.reserve(text.size());
  for (char c : text) plus.push_back(c == '+' ? ' ' : c);
  std::string raw = percent_decode(plus);
  std::string_view rest = raw;
  std::size_t valid = ztypes::utf8_valid_prefix(rest);
  if (valid == rest.size()) return raw;
  // Each byte that starts no well-formed sequence becomes U+FFFD.
  std::string out;
  for (;;) {
    out.append(rest.substr(0, valid));
    if (valid == rest.size()) break;
    out += "\xEF\xBF\xBD";
    // Skips the valid run and the one bad byte after it. That byte exists, because the loop has
    // already ended when the run reaches the end of the text.
    rest.remove_prefix(valid + 1);
    valid = ztypes::utf8_valid_prefix(rest);
  }
  return out;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// The pointer leads into `headers`, so adding or removing headers can leave it dangling.
const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

// The first match keeps its place and takes the new value, later matches are erased, and with no
// match the header goes to the end.
void Response::set_header(std::string_view name, std::string_view value) {
  bool replaced = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (iequals(it->name, name)) {
      if (!replaced) {
        it->value = std::string(value);
        replaced = true;
        ++it;
      } else {
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!replaced) add_header(name, value);
}

void Response::add_header(std::string_view name, std::string_view value) {
  headers.push_back({std::string(name), std::string(value)});
}

bool write_http1_head(const Response& response, unsigned version, bool keep_alive, std::size_t body_size,
                      std::string& out) {
  if (response.status < 100 || response.status > 999) return false;
  const auto& headers = response.headers;
  // All checks come before the first append, so a refusal leaves `out` untouched.
  for (const auto& h : headers) {
    if (iequals(h.name, "connection") || iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding"))
      return false;
    for (const std::string* text : {&h.name, &h.value})
      for (char ch : *text)
        if (ch == '\r' || ch == '\n') return false;
  }
  const unsigned code = static_cast<unsigned>(response.status);
  // The version is two digits in one number: 11 gives "1.1". The status check above guarantees
  // exactly three digits here: 404 gives 4, 0, 4.
  const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                       static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
  out.append(line, sizeof line);
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  auto write_field = [&out](std::string_view name, std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.append(name).append(": ").append(value).append("\r\n");
  };
  // A later header of a name already written joins its earlier namesakes.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    bool written = false;
    // Headers named A, B, a are written as A, a, B: the third is skipped on its own turn because
    // the first already wrote it.
    for (std::size_t j = 0; j < i && !written; ++j) written = iequals(headers[j].name, headers[i].name);
    if (written) continue;
    for (std::size_t j = i; j < headers.size(); ++j)
      if (iequals(headers[j].name, headers[i].name)) write_field(headers[j].name, headers[j].value);
  }
  // A 64-bit size has at most 20 digits, so the conversion cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, body_size).ptr;
  write_field("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  // Only a departure from the version's default is stated: HTTP/1.1 stays open unless told
  // otherwise, HTTP/1.0 closes.
  if (version >= 11 && !keep_alive) write_field("Connection", "close");
  if (version < 11 && keep_alive) write_field("Connection", "keep-alive");
  out += "\r\n";
  return true;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own step skips the third character. After a failed escape only the "%" is
        // copied, so "%%41" gives "%A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    // Splitting comes before decoding, so an escaped "&" or "=" stays inside its key or value.
    // Only the first "=" divides: "a=b=c" gives "a" and "b=c".
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(form_decode(key), form_decode(value));
  }
  return out;
}

}  // namespace zapi::http
