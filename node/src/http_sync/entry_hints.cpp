/*
 * Turns a failed request, or the mere text of a peer entry, into an English and a French hint. One
 * path reads the failure flags of the exchange and confirms a suspected wrong scheme by probing
 * the same place with the other one, so it can block on the network. The other only cuts the path
 * out of the URL. Neither keeps state, and texts left empty mean there is nothing to say.
 */
#include "http_sync/entry_hints.hpp"

#include <fmt/format.h>

#include <optional>

#include "http_sync/sync_state.hpp"

namespace http_sync {

namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// The entry with its scheme swapped (http and https), none for another.
std::optional<std::string> with_other_scheme(std::string_view url) {
  if (url.starts_with(kHttp)) return std::string(kHttps) + std::string(url.substr(kHttp.size()));
  if (url.starts_with(kHttps)) return std::string(kHttp) + std::string(url.substr(kHttps.size()));
  return std::nullopt;
}

// Whether anything answers HTTP there: which scheme a port speaks, learnt
// from a request that changes nothing. Certificates are not checked: only
// the fact of an answer counts.
bool answers_http(const std::string& url, std::chrono::milliseconds timeout) {
  http_client::ClientOptions options;
  options.timeout = timeout;
  options.max_body = 64 * 1024;
  options.check_certificates = false;
  http_client::HttpClient probe(options);
  // An error status or an unreadable body still counts, as either shows that the port speaks this
  // scheme.
  return probe.get(url + "/health").outcome != http_client::HttpExchange::Outcome::NoAnswer;
}

}  // namespace

std::string entry_path(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t path = url.find_first_of("/?#", authority);
  if (path == std::string_view::npos) return {};
  std::string_view rest = url.substr(path);
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  return rest == "/" ? std::string() : std::string(rest);
}

EntryHint failed_entry_hint(const std::string& url, const http_client::HttpExchange& failed,
                            std::chrono::milliseconds probe_timeout) {
  EntryHint hint;
  const auto parts = http_client::parse_url(url);
  if (!parts) return hint;
  // The brackets mark an IPv6 literal. Once connected, the address is not the trouble, and the
  // scheme is examined instead.
  if (!failed.reached && parts->host.starts_with("[")) {
    hint.english = "this program's nodes listen on IPv4 only: give an IPv4 address or a host name";
    hint.french = "les nœuds de ce programme n'écoutent qu'en IPv4 : donnez une adresse IPv4 ou un nom d'hôte";
    return hint;
  }
  const bool plain_to_tls = parts->scheme == "http" && failed.empty_reply;
  const bool tls_to_plain = parts->scheme == "https" && failed.tls_failed;
  if (!plain_to_tls && !tls_to_plain) return hint;
  const auto other = with_other_scheme(url);
  // Tested last, because the probe may hold the caller for up to its timeout.
  if (!other || !answers_http(*other, probe_timeout)) return hint;
  const std::string shown = printable_url(*other);
  if (plain_to_tls) {
    hint.unread = true;
    hint.english = fmt::format(
        "it is an HTTPS port, which closed the connection without reading the request as HTTP, so nothing was "
        "applied there: write the entry {}",
        shown);
    hint.french = fmt::format(
        "c'est un port HTTPS, qui ferme la connexion sans lire la requête en HTTP : écrivez l'entrée {}", shown);
  } else {
    hint.english = fmt::format("it answers plain HTTP, not HTTPS: write the entry {}", shown);
    hint.french = fmt::format("il répond en HTTP simple, pas en HTTPS : écrivez l'entrée {}", shown);
  }
  return hint;
}

// Does not know whether the entry works: ask_genesis adds this text only to its failure messages.
EntryHint path_hint(const std::string& url) {
  EntryHint hint;
  const std::string path = entry_path(url);
  if (path.empty()) return hint;
  const std::string shown = printable_url(path);
  hint.english = fmt::format("an entry is a node's base URL (http://HOST:PORT), without a path such as {}", shown);
  hint.french = fmt::format("une entrée est l'URL de base d'un nœud (http://HÔTE:PORT), sans chemin comme {}", shown);
  return hint;
}

}  // namespace http_sync
