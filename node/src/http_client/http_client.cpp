/*
 * Sends one blocking HTTP request at a time over a reusable libcurl handle and reports transport
 * failures in the returned record. post_json, get and send all end in perform, which sets the
 * handle's options anew and points libcurl at a Transfer on its own stack; on_header and on_body
 * fill it while curl_easy_perform runs. Afterwards perform moves the kept data into the result, or
 * works out from the error how far the exchange got. All calls share the handle, so two threads
 * must not use one client at once.
 */
#include "http_client/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

namespace http_client {

void init_http_library() { curl_global_init(CURL_GLOBAL_DEFAULT); }

namespace {

// Most answer headers kept, the longest kept and all of them together: a
// server cannot make us hold more. A primary's answer to a relay carries the
// blocks made meanwhile in one header.
constexpr std::size_t kMaxKeptHeaders = 64;
constexpr std::size_t kMaxKeptHeaderBytes = 40 * 1024;
constexpr std::size_t kMaxKeptHeadBytes = 64 * 1024;

// State of one request, shared by perform and the callbacks. libcurl passes its address as the
// user pointer, so it must outlive curl_easy_perform.
struct Transfer {
  std::string body;
  std::size_t max_body = 0;
  bool head_seen = false;
  bool too_large = false;
  bool keep_headers = false;
  std::size_t kept_bytes = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// libcurl calls this once per header line. A line over a limit is skipped but still reported as
// consumed, because returning less than n would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->head_seen = true;
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // A status line starts a new head (after an interim answer): only the last head counts.
  if (line.starts_with("HTTP/")) {
    transfer->headers.clear();
    transfer->kept_bytes = 0;
  }
  auto colon = line.find(':');
  if (transfer->keep_headers && colon != std::string_view::npos && n <= kMaxKeptHeaderBytes &&
      transfer->headers.size() < kMaxKeptHeaders && transfer->kept_bytes + n <= kMaxKeptHeadBytes) {
    transfer->kept_bytes += n;
    std::string name(trim_blanks(line.substr(0, colon)));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    transfer->headers.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The cap is checked before the bytes are kept: a peer cannot make us hold more.
  if (transfer->body.size() + n > transfer->max_body) {
    transfer->too_large = true;
    // Taking fewer bytes than offered makes libcurl stop with a write error; the flag lets perform
    // tell this from other failures.
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  curl_slist* json_headers = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
    if (json_headers) curl_slist_free_all(json_headers);
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::size_t max_body)
    : HttpClient([&] {
        ClientOptions options;
        options.timeout = timeout;
        options.max_body = max_body;
        return options;
      }()) {}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)), handle_(std::make_unique<Handle>()) {
  // Without init_http_library, the first handle initialises libcurl itself
  // (thread-safe since libcurl 7.84).
  handle_->curl = curl_easy_init();
  handle_->json_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // An empty "Expect:" removes the header libcurl may add for larger bodies, and with it the wait
  // for an interim answer before the body is sent.
  handle_->json_headers = curl_slist_append(handle_->json_headers, "Expect:");
}

// Defaulted after Handle's definition, since deleting it needs the complete type. A moved-from
// client has given its handle away and must not send.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpExchange HttpClient::post_json(const std::string& url, std::string_view body) { return perform(url, &body); }

HttpExchange HttpClient::get(const std::string& url) { return perform(url, nullptr); }

HttpExchange HttpClient::send(const HttpOutgoing& request) { return perform(request.url, &request.body, &request); }

std::optional<UrlParts> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(url.get(), which, &value, flags) == CURLUE_OK && value) out = value;
    curl_free(value);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  UrlParts out{part(CURLUPART_SCHEME), part(CURLUPART_HOST)};
  // The parser has checked the port's range.
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::from_chars(port.data(), port.data() + port.size(), out.port);
  return out;
}

// Names are stored in lower case and compared exactly, so asking for "Content-Type" finds nothing.
// The first of repeated headers wins, and the pointer lasts only while this record's headers stay
// unchanged. Only send asks for headers to be kept.
const std::string* HttpExchange::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

HttpExchange HttpClient::perform(const std::string& url, const std::string_view* post_body,
                                 const HttpOutgoing* outgoing) {
  HttpExchange out;
  CURL* curl = handle_->curl;
  if (!curl) {
    out.error = "HTTP client unavailable";
    return out;
  }
  // Drops every option of the previous call, including pointers into its finished stack frame, but
  // keeps open connections for reuse.
  curl_easy_reset(curl);
  Transfer transfer;
  transfer.max_body = options_.max_body;
  transfer.keep_headers = outgoing != nullptr;
  // libcurl keeps the list's pointer without copying it, so the list must live until the transfer
  // ends.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> own_headers(nullptr, curl_slist_free_all);
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Redirects are not followed: a 3xx answer is returned as it is, with its target in the redirect
  // field.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
  // A zero or negative timeout leaves libcurl's default, which is no limit on the whole transfer.
  if (options_.timeout.count() > 0)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // A body announced past the cap is refused before any of it is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options_.check_certificates ? 1L : 0L);
  // 2 requires the certificate to match the host name; 0 turns that check off.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options_.check_certificates ? 2L : 0L);
  if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (outgoing) {
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : outgoing->headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    own_headers.reset(list);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // A GET leaves out any body the request holds.
    if (outgoing->method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // The bytes are not copied and must stay in place until the transfer ends. The explicit size
      // allows zero bytes inside and needs no terminator.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
      if (outgoing->method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, outgoing->method.c_str());
    }
  } else if (post_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle_->json_headers);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  out.headers = std::move(transfer.headers);
  // This means the exchange completed, not that the server agreed: a 404 or 500 is Answered too.
  if (code == CURLE_OK) {
    out.outcome = HttpExchange::Outcome::Answered;
    out.body = std::move(transfer.body);
    // libcurl owns this string, so it is copied into the result before the handle is used again.
    char* target = nullptr;
    if (out.status >= 300 && out.status < 400 && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
        target)
      out.redirect = target;
    return out;
  }
  if (code == CURLE_FILESIZE_EXCEEDED) transfer.too_large = true;
  // Nothing of the request was sent: the server cannot have acted on it.
  long request_bytes = 0;
  curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_bytes);
  out.reached = request_bytes > 0;
  out.not_http = out.reached && !transfer.head_seen &&
                 (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL);
  out.empty_reply = code == CURLE_GOT_NOTHING;
  out.tls_failed = code == CURLE_SSL_CONNECT_ERROR;
  out.too_large = transfer.too_large;
  // The size message takes precedence, as libcurl's own text for a stop in on_body would tell only
  // of a failed write.
  if (transfer.too_large) {
    out.error = "answer body larger than " + std::to_string(options_.max_body) + " bytes";
  } else {
    out.error = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
  }
  // Once a header line has arrived, a failure counts as an unreadable body, and so does an answer
  // stopped at the cap.
  out.outcome = transfer.head_seen ? HttpExchange::Outcome::BodyUnreadable : HttpExchange::Outcome::NoAnswer;
  return out;
}

}  // namespace http_client
