/*
 * Sends one GET or JSON POST at a time over a libcurl easy handle that lives as long as the
 * client. perform() clears the last request's options, points the callbacks at a Transfer on its
 * own stack and blocks until libcurl is done. The callbacks record whether a head came and gather
 * the body up to the cap; from those marks and libcurl's code perform() picks the outcome. The
 * requests of one client share the handle, so two threads must not use one client at once.
 */
#include "http_sync/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

namespace http_sync {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  std::size_t max_body = 0;
  bool head_seen = false;
  bool too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->head_seen = true;
  (void)data;
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The cap is checked before the bytes are kept: a peer cannot make us hold more.
  if (transfer->body.size() + n > transfer->max_body) {
    transfer->too_large = true;
    // A count other than n makes libcurl abort the transfer. With a cap of 10 and 8 bytes held, a
    // chunk of 2 is kept and a chunk of 3 ends it.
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
    : timeout_(timeout), max_body_(max_body), handle_(std::make_unique<Handle>()) {
  global_init();
  handle_->curl = curl_easy_init();
  handle_->json_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // The empty value takes out the Expect header libcurl may add to a larger POST, which would wait
  // for a 100 Continue.
  handle_->json_headers = curl_slist_append(handle_->json_headers, "Expect:");
}

// Defined here because unique_ptr needs the complete Handle to destroy it.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpExchange HttpClient::post_json(const std::string& url, std::string_view body) { return perform(url, &body); }

HttpExchange HttpClient::get(const std::string& url) { return perform(url, nullptr); }

HttpExchange HttpClient::perform(const std::string& url, const std::string_view* post_body) {
  HttpExchange out;
  CURL* curl = handle_->curl;
  if (!curl) {
    out.error = "HTTP client unavailable";
    return out;
  }
  // Drops a former POST's options before a GET, but keeps open connections.
  curl_easy_reset(curl);
  Transfer transfer;
  transfer.max_body = max_body_;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (timeout_.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (post_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so the body must outlive curl_easy_perform. The length is
    // given because a string_view need not end in a null.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle_->json_headers);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  // No option turns an HTTP error status into a failure, so a 404 or 500 is Answered too.
  if (code == CURLE_OK) {
    out.outcome = HttpExchange::Outcome::Answered;
    out.body = std::move(transfer.body);
    return out;
  }
  if (transfer.too_large) {
    out.error = "answer body larger than " + std::to_string(max_body_) + " bytes";
  } else {
    out.error = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
  }
  out.outcome = transfer.head_seen ? HttpExchange::Outcome::BodyUnreadable : HttpExchange::Outcome::NoAnswer;
  return out;
}

}  // namespace http_sync
