// The TLS server configuration from PEM files: certificates by label in file
// order, the first private key, no ALPN.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "zapi/http/tls_internal.hpp"

namespace zapi::http {

namespace {

// Cap on either PEM file, tested after each chunk; it also keeps the size casts to int and long
// further down in range.
constexpr std::uintmax_t kMaxPemBytes = 1u << 20;

ztypes::Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ztypes::err(std::strerror(errno));
  std::string data;
  char chunk[65536];
  // A last short read fails the stream yet still delivers bytes, so gcount() keeps the loop going:
  // a file of 100,000 bytes comes as 65,536, then 34,464, then 0.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (data.size() > kMaxPemBytes) return ztypes::err("file too large");
  }
  if (in.bad()) return ztypes::err(std::strerror(errno));
  return data;
}

// Turns the newest queued OpenSSL error into text and empties the thread's queue, so that a later
// failure cannot report this one again.
std::string openssl_error_text() {
  unsigned long code = ERR_peek_last_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

struct PemSection {
  std::string label;
  std::vector<unsigned char> der;
};

// Reads PEM sections one by one. Returns false at the end; sets `bad` when a
// section is there but cannot be decoded.
class PemReader {
 public:
  // The memory BIO reads the caller's string in place, so that string must outlive the reader.
  explicit PemReader(const std::string& text)
      : bio_(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free) {}
  bool next(PemSection& out, bool& bad, std::string& error) {
    bad = false;
    // The counter bounds callers that go on past bad sections: 10,001 calls may read, the next one
    // ends the loop.
    if (guard_++ > 10000 || BIO_pending(bio_.get()) == 0) return false;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &len) != 1) {
      unsigned long code = ERR_peek_last_error();
      // No further BEGIN line is the normal end; a failure that has used up the text counts as the
      // end too.
      if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE || BIO_pending(bio_.get()) == 0) {
        ERR_clear_error();
        return false;
      }
      // Returning true with `bad` set leaves `out` as it was, so callers must test `bad` before
      // they use the section.
      bad = true;
      error = openssl_error_text();
      return true;
    }
    out.label = name;
    out.der.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return true;
  }

 private:
  std::unique_ptr<BIO, decltype(&BIO_free)> bio_;
  int guard_ = 0;
};

}  // namespace

ztypes::Result<std::shared_ptr<const TlsConfig>> load_tls_config(const std::string& cert_path,
                                                                 const std::string& key_path) {
  auto cert_text = read_file(cert_path);
  if (!cert_text) return ztypes::err("read cert.pem: " + cert_text.error());
  auto key_text = read_file(key_path);
  if (!key_text) return ztypes::err("read key.pem: " + key_text.error());

  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> chain;
  {
    PemReader reader(*cert_text);
    PemSection section;
    bool bad = false;
    std::string error;
    while (reader.next(section, bad, error)) {
      if (bad) continue;  // an undecodable section is skipped
      if (section.label != "CERTIFICATE" && section.label != "X509 CERTIFICATE") continue;
      const unsigned char* p = section.der.data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(section.der.size()));
      if (!cert) {
        ERR_clear_error();
        continue;
      }
      chain.emplace_back(cert, X509_free);
    }
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(nullptr, EVP_PKEY_free);
  {
    PemReader reader(*key_text);
    PemSection section;
    bool bad = false;
    std::string error;
    // Testing `key` first stops the loop at the first key, so nothing after it in the file is
    // decoded.
    while (!key && reader.next(section, bad, error)) {
      // Unlike in the certificate file, an undecodable section ahead of the key ends the load.
      if (bad) return ztypes::err("parse private key: " + error);
      const std::string& l = section.label;
      if (l != "RSA PRIVATE KEY" && l != "PRIVATE KEY" && l != "EC PRIVATE KEY") continue;
      const unsigned char* p = section.der.data();
      // The key type is worked out from the DER bytes, so one call serves all three labels.
      EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(section.der.size()));
      if (!k) return ztypes::err("parse private key: " + openssl_error_text());
      key.reset(k);
    }
  }
  if (!key) return ztypes::err("no private key found");

  auto config = std::make_shared<TlsConfig>();
  SSL_CTX* ctx = config->context.native_handle();
  if (chain.empty()) return ztypes::err("invalid TLS config: no certificate found");
  // The first certificate in the file has to be the server's own; the others follow as its chain.
  // The context takes its own reference to each, so `chain` can release them on return.
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1)
    return ztypes::err("invalid TLS config: " + openssl_error_text());
  for (std::size_t i = 1; i < chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1)
      return ztypes::err("invalid TLS config: " + openssl_error_text());
  // The certificate is already set, so a key that does not belong to it fails here and not at the
  // first handshake.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return ztypes::err("invalid TLS config: " + openssl_error_text());
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

}  // namespace zapi::http
