/*
 * Performs single HTTP exchanges and takes URLs apart, both through libcurl. Each send sets up a
 * fresh handle, gathers the body through a write callback, copies out the status and redirect
 * target, and frees the handle before choosing between answer and error. Redirects are reported,
 * not followed, so going further is the caller's decision.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace zshell {
namespace {

// Sends may start on several threads at once; the first runs libcurl's global set-up and the
// others wait for it.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool over = false;
};

// Returning less than was offered makes libcurl abort the transfer. The test precedes the append,
// so the body never passes the limit: with limit 10 and 8 bytes held, a chunk of 2 is kept and one
// of 3 refused.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (sink->body->size() + n > sink->limit) {
    sink->over = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// An absent part comes back as an empty string. The text belongs to libcurl and must be released
// with curl_free.
std::string part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(url, which, &text, 0) == CURLUE_OK && text) out = text;
  curl_free(text);
  return out;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(CurlOptions options) : options_(std::move(options)) {}

  Result<HttpAnswer> send(const HttpRequest& request) override {
    global_init_once();
    CURL* curl = curl_easy_init();
    if (!curl) return fail("the HTTP client could not be built");
    HttpAnswer answer;
    BodySink sink{&answer.body, options_.max_body};
    curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // The asterisk turns proxies off for every host, including those set by environment variables.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for time-outs, which does not suit a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // Stops early when the server announces its size; a body of unannounced length is caught by
    // write_body.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body));
    if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (options_.timeout.count() > 0)
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // libcurl keeps only this pointer, so the request must stay unchanged until the transfer
      // ends.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* location = nullptr;
    // This is the absolute target worked out by libcurl, in memory owned by the handle, hence the
    // copy before cleanup.
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) answer.location = location;
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Tested first, because an abort by write_body would otherwise appear as a general write
    // error.
    if (sink.over || code == CURLE_FILESIZE_EXCEEDED) return fail("response body exceeds the size limit");
    if (code != CURLE_OK) return fail(curl_easy_strerror(code));
    return answer;
  }

 private:
  CurlOptions options_;
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_client(CurlOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

Result<UrlParts> parse_url(const std::string& text) {
  CURLU* url = curl_url();
  if (!url) return fail("out of memory");
  CURLUcode code = curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
  if (code != CURLUE_OK) {
    curl_url_cleanup(url);
    return fail(curl_url_strerror(code));
  }
  UrlParts parts{part(url, CURLUPART_URL), part(url, CURLUPART_SCHEME), part(url, CURLUPART_HOST),
                 part(url, CURLUPART_PORT), part(url, CURLUPART_USER), part(url, CURLUPART_PASSWORD)};
  curl_url_cleanup(url);
  return parts;
}

Result<std::string> resolve_url(const std::string& base, const std::string& location) {
  CURLU* url = curl_url();
  if (!url) return fail("out of memory");
  std::string out;
  CURLUcode code = curl_url_set(url, CURLUPART_URL, base.c_str(), 0);
  if (code == CURLUE_OK) code = curl_url_set(url, CURLUPART_URL, location.c_str(), 0);
  if (code == CURLUE_OK) out = part(url, CURLUPART_URL);
  curl_url_cleanup(url);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  return out;
}

}  // namespace zshell
