/*
 * Verifies a Bitcoin deposit against a block explorer's REST API. The base URL is checked first,
 * then the transaction is fetched and read, then the tip height, and the outputs are judged only
 * once the depth suffices. Each step either passes its value on or ends the check with an error
 * whose text goes to the caller. Reading is kept apart from fetching, so the body readers work on
 * plain text or parsed JSON without a network. No state is kept between checks; the verifier
 * object at the end only holds the settings.
 */
#include "zbridge_explorer/explorer_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>

#include "http_client/http_client.hpp"

namespace zbridge_explorer {
namespace {

using json = nlohmann::json;

constexpr std::string_view kNotConfirmed = "Bitcoin transaction not yet confirmed on-chain. Please wait and retry.";
// Shared by every doubt about depth: a missing or zero block height, a failed tip request and a
// tip that does not read as a number.
constexpr std::string_view kDepthUnknown = "Unable to verify confirmations, retry later";

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 0x7f.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool loopback_host(std::string host) {
  host = lower(host);
  // An IPv6 host may come in URL brackets: "[::1]" has 5 characters, and the 3 from position 1 are
  // "::1".
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

struct Client {
  std::string protocols;  // allowed schemes, also for redirects
  std::string host;       // the explorer's host: redirects go nowhere else
};

// The host part of a URL in lower case; none when it does not parse.
std::optional<std::string> url_host(const std::string& text) {
  auto parts = http_client::parse_url(text);
  if (!parts || parts->host.empty()) return std::nullopt;
  return std::move(parts->host);
}

// Checks the base URL: https, or plain http to a loopback host only.
ztypes::Result<Client> build_client(const std::string& base) {
  if (base.empty()) return ztypes::err("HTTP client build error: explorer URL not configured");
  const auto parts = http_client::parse_url(base);
  if (!parts) return ztypes::err("HTTP client build error: explorer URL does not parse");
  if (parts->scheme == "https") return Client{"https", parts->host};
  if (parts->scheme == "http" && loopback_host(parts->host)) return Client{"http,https", parts->host};
  return ztypes::err("HTTP client build error: explorer URL must use https");
}

// Outcome of a GET. `error` is set only when `transport_ok` is false; an answer over the size cap
// still counts as transported and keeps its status, so callers must test `too_large` before using
// `body`.
struct Fetched {
  bool transport_ok = false;
  bool too_large = false;
  long status = 0;
  std::string body;
  std::string error;
};

// One GET without following redirects; `location` receives a redirect's target.
Fetched fetch_once(http_client::HttpClient& http, const std::string& url, std::string& location) {
  http_client::HttpExchange answer = http.get(url);
  Fetched f;
  f.too_large = answer.too_large;
  location.clear();
  if (answer.outcome != http_client::HttpExchange::Outcome::Answered && !f.too_large) {
    f.error = std::move(answer.error);
    return f;
  }
  f.transport_ok = true;
  f.status = answer.status;
  f.body = std::move(answer.body);
  location = std::move(answer.redirect);
  return f;
}

// GET with redirects followed by hand, so that none leads off the explorer's host.
Fetched fetch(const Client& client, const zbridge::BridgeSettings& settings, std::string url, std::size_t cap) {
  http_client::ClientOptions options;
  // A configured timeout of 0 is raised to one second.
  options.timeout = std::chrono::seconds(std::max<std::uint64_t>(settings.explorer_timeout_secs, 1));
  options.max_body = cap;
  options.protocols = client.protocols;
  options.ca_file = settings.explorer_ca_file;
  http_client::HttpClient http(std::move(options));
  // Hops 0 to 10 allow eleven requests, thus ten redirects followed; a target named by the
  // eleventh answer is refused.
  for (int hop = 0;; ++hop) {
    std::string location;
    Fetched f = fetch_once(http, url, location);
    // Without a redirect target the answer is final whatever its status; judging the status is
    // left to the caller.
    if (location.empty()) return f;
    // Starts with `transport_ok` false, so a refused redirect reaches the caller as a transport
    // failure with its reason in `error`.
    Fetched refused;
    if (hop == kMaxRedirects) {
      refused.error = fmt::format("more than {} redirects", kMaxRedirects);
      return refused;
    }
    // A target that does not parse yields no host, which compares unequal to every string, so it
    // is refused as well.
    if (url_host(location) != client.host) {
      refused.error = "redirect to another host refused (" + location + ")";
      return refused;
    }
    url = std::move(location);
  }
}

// Deepest nesting of arrays and objects in a JSON text (strings skipped).
std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is consumed unseen, so an escaped quote does not end the
      // string and the second of two backslashes does not escape what follows.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Accepts a null pointer, so it can wrap member() directly. Negative numbers, fractions and
// numbers in quotes give none, as do integers past 2^64 - 1, which the parser stores as floating
// point.
std::optional<std::uint64_t> json_u64(const json* v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// The pointer leads into `obj` and is valid only while that document lives unchanged. A non-object
// gives null, which lets lookups be chained without type checks.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The recipient the one OP_RETURN output commits to: "6a", one direct push,
// then exactly the pushed bytes (20 address bytes or the 44-byte "zPub" text).
// The deposit paid custody, yet whom for is not proven: an operator refunds it.
constexpr ztypes::ErrorCode kReview = ztypes::ErrorCode::DepositNeedsReview;

// Finds the single OP_RETURN output, decodes its push to a lower-case address text and compares
// that with the recipient. Every failure carries the review code, so it must run only after
// custody is known to be paid, as read_deposit_outputs does.
ztypes::Status check_commitment(const json& vout, std::string_view recipient) {
  const std::string none = "Deposit has no recipient commitment (OP_RETURN with the native address)";
  const json* found = nullptr;
  int count = 0;
  for (const auto& out : vout) {
    const json* type = member(out, "scriptpubkey_type");
    if (type && type->is_string() && type->get<std::string>() == "op_return") {
      ++count;
      found = &out;
    }
  }
  // The count is tested first because `found` is null when there is no such output. Two or more
  // are refused, since either could be meant.
  if (count != 1 || member(*found, "scriptpubkey_address")) return ztypes::err(kReview, none);
  const json* script = member(*found, "scriptpubkey");
  if (!script || !script->is_string()) return ztypes::err(kReview, none);
  const std::string hex = lower(script->get<std::string>());
  // Must precede the std::stoi calls, which throw on text that does not start with a hex digit.
  if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return ztypes::err(kReview, none);
  if (hex.size() < 4 || hex.substr(0, 2) != "6a") return ztypes::err(kReview, none);
  const int push = std::stoi(hex.substr(2, 2), nullptr, 16);
  // Opcodes 0x01 to 0x4b push that many bytes. The exact length rules out trailing script and odd
  // digits: "6a14" announces 20 bytes, so the whole is 4 + 40 = 44 digits.
  if (push < 1 || push > 0x4b || hex.size() != 4 + static_cast<std::size_t>(push) * 2) return ztypes::err(kReview, none);
  const std::string data = hex.substr(4);
  const std::string want = lower(recipient);
  std::string committed;
  if (push == 20) {
    // The 20 raw bytes are already 40 hex digits here; with the prefix they make the 44-character
    // address text.
    committed = "zpub" + data;
  } else if (push == 44) {
    // Each digit pair is one character of the address text, so 88 digits become 44 characters;
    // lower-casing then makes the comparison ignore case, as for `want`.
    for (std::size_t i = 0; i < data.size(); i += 2)
      committed += static_cast<char>(std::stoi(data.substr(i, 2), nullptr, 16));
    committed = lower(committed);
  } else {
    return ztypes::err(kReview, none);
  }
  if (committed != want) return ztypes::err(kReview, "Deposit recipient mismatch");
  return {};
}

}  // namespace

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

ztypes::Result<std::uint64_t> verify_btc_deposit(const zbridge::BridgeSettings& settings, std::string_view btc_txid,
                                                 std::string_view recipient) {
  // Checked before anything else because the id becomes part of the request path.
  if (!zbridge::is_hex64(btc_txid)) return ztypes::err("Invalid Bitcoin TXID format (must be 64 hex characters)");
  auto client = build_client(settings.verification_api);
  if (!client.ok()) return ztypes::err(client.error());

  const std::string id(btc_txid);
  Fetched tx = fetch(*client, settings, settings.verification_api + "/tx/" + id, kMaxTxBody);
  // The order of these tests picks the message: transport, then 404, then other statuses, and size
  // last, so an oversized error page is reported by its status.
  if (!tx.transport_ok) return ztypes::err("Blockstream API unreachable: " + tx.error);
  if (tx.status == 404) return ztypes::err("Bitcoin transaction not found: " + id);
  if (tx.status < 200 || tx.status > 299)
    return ztypes::err(fmt::format("Blockstream API error: HTTP {} {}", tx.status, reason_phrase(tx.status)));
  if (tx.too_large) return ztypes::err("Blockstream response parse error: response too large");
  auto answer = read_tx_answer(tx.body, id);
  if (!answer.ok()) return std::move(answer).take_error();
  const std::uint64_t height = answer->block_height;

  // Depth: any doubt refuses, the deposit can be submitted again later.
  Fetched tip = fetch(*client, settings, settings.verification_api + "/blocks/tip/height", kMaxTipBody);
  if (!tip.transport_ok || tip.too_large || tip.status < 200 || tip.status > 299)
    return ztypes::err(std::string(kDepthUnknown));
  const auto tip_height = read_tip_height(tip.body);
  if (!tip_height) return ztypes::err(std::string(kDepthUnknown));
  // The block holding the transaction counts as one confirmation: tip 100 and height 98 give 2,
  // then 3. With 6 required, 3 are missing and the text says about 30 minutes, at ten per block.
  std::uint64_t confirmations = *tip_height >= height ? *tip_height - height : 0;
  if (confirmations != UINT64_MAX) ++confirmations;
  const std::uint64_t required = settings.deposit_min_confirmations;
  if (confirmations < required) {
    const std::uint64_t missing = required - confirmations;
    return ztypes::err(fmt::format("Insufficient confirmations: {}/{} (wait ~{} more blocks, ~{} min)", confirmations,
                                   required, missing, missing * 10));
  }
  return read_deposit_outputs(answer->doc, settings, id, recipient);
}

// Refuses in order of cost and trust: raw bytes, nesting, syntax, identity, confirmation, height.
// The depth limit only helps ahead of the parse.
ztypes::Result<TxAnswer> read_tx_answer(std::string_view body, std::string_view btc_txid) {
  const std::string id(btc_txid);
  TxAnswer answer;
  json& doc = answer.doc;
  // The parser takes a NUL byte for the end of the text and would accept what follows it.
  if (auto nul = body.find('\0'); nul != std::string_view::npos)
    return ztypes::err(fmt::format("Blockstream response parse error: NUL byte at offset {}", nul));
  // Nesting costs the parser memory and time far beyond the text's size.
  if (json_depth(body) > kMaxTxDepth)
    return ztypes::err(fmt::format("Blockstream response parse error: nested deeper than {} levels", kMaxTxDepth));
  try {
    doc = json::parse(body);
  } catch (const std::exception& e) {
    return ztypes::err(std::string("Blockstream response parse error: ") + e.what());
  }
  if (!doc.is_object()) return ztypes::err(std::string(kNotConfirmed));
  const json* txid = member(doc, "txid");
  // Both ids are lower-cased, since hex digits may come in either case; an answer about another
  // transaction must not vouch for this one.
  if (!txid || !txid->is_string() || lower(txid->get<std::string>()) != lower(id))
    return ztypes::err("Explorer answer does not match transaction " + id);
  const json* status = member(doc, "status");
  const json* confirmed = status ? member(*status, "confirmed") : nullptr;
  // The type is tested before get<bool>(), which throws on other types; a missing or non-boolean
  // flag reads as unconfirmed.
  if (!confirmed || !confirmed->is_boolean() || !confirmed->get<bool>()) return ztypes::err(std::string(kNotConfirmed));
  const auto height = json_u64(member(*status, "block_height"));
  // Confirmed but without a usable height, the depth cannot be computed, so this gives the depth
  // message and not the unconfirmed one.
  if (!height || *height == 0) return ztypes::err(std::string(kDepthUnknown));
  answer.block_height = *height;
  return answer;
}

std::optional<std::uint64_t> read_tip_height(std::string_view body) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!body.empty() && blank(body.front())) body.remove_prefix(1);
  while (!body.empty() && blank(body.back())) body.remove_suffix(1);
  // One sign at most is dropped, and blanks after it are not: "+850000" reads as 850000, while "+
  // 850000" and a lone "+" give none.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : body) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked arithmetic turns an overlong number into none; a wrapped value would pass for a real
    // height.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// Refuses spends from custody first, then sums what custody receives, and checks the commitment
// last, so the review code is returned only for a transaction that did pay custody.
ztypes::Result<std::uint64_t> read_deposit_outputs(const nlohmann::json& doc, const zbridge::BridgeSettings& settings,
                                                   std::string_view btc_txid, std::string_view recipient) {
  const std::string id(btc_txid);
  const json* vout = member(doc, "vout");
  if (!vout || !vout->is_array()) return ztypes::err("Transaction has no outputs");
  const std::string& custody = settings.custody_address;
  if (const json* vin = member(doc, "vin"); vin && vin->is_array() && !custody.empty())
    for (const auto& in : *vin) {
      const json* prev = member(in, "prevout");
      const json* addr = prev ? member(*prev, "scriptpubkey_address") : nullptr;
      if (addr && addr->is_string() && addr->get<std::string>() == custody)
        return ztypes::err("Transaction spends from the custody address; not a deposit");
    }
  bool paid = false;
  std::uint64_t amount = 0;
  for (const auto& out : *vout) {
    const json* addr = member(out, "scriptpubkey_address");
    // Outputs to other addresses are skipped, and an empty custody setting matches nothing, even
    // an output with an empty address, so it ends in the "No output" refusal.
    if (custody.empty() || !addr || !addr->is_string() || addr->get<std::string>() != custody) continue;
    const auto value = json_u64(member(out, "value"));
    // One unreadable value, or a sum past 2^64 - 1, refuses the whole deposit. Outputs of 30000
    // and 20000 satoshis to custody give 50000.
    if (!value || __builtin_add_overflow(amount, *value, &amount))
      return ztypes::err("Invalid output value in transaction");
    paid = true;
  }
  if (!paid)
    return ztypes::err(fmt::format("No output to custody address {} found in transaction {}. Please send BTC to {} and retry.",
                                   custody, id, custody));
  if (auto s = check_commitment(*vout, recipient); !s.ok()) return std::move(s).take_error();
  return amount;
}

namespace {

// Adapts verify_btc_deposit to the bridge's verifier interface. Sharing ownership of the settings
// keeps them alive as long as the verifier; it changes nothing in itself during a check.
class ExplorerVerifier final : public zbridge::DepositVerifier {
 public:
  explicit ExplorerVerifier(std::shared_ptr<const zbridge::BridgeSettings> settings) : settings_(std::move(settings)) {}
  ztypes::Result<std::uint64_t> verify(std::string_view btc_txid, std::string_view recipient) override {
    return verify_btc_deposit(*settings_, btc_txid, recipient);
  }

 private:
  std::shared_ptr<const zbridge::BridgeSettings> settings_;
};

}  // namespace

std::shared_ptr<zbridge::DepositVerifier> make_explorer_verifier(std::shared_ptr<const zbridge::BridgeSettings> settings) {
  return std::make_shared<ExplorerVerifier>(std::move(settings));
}

}  // namespace zbridge_explorer
