#pragma once
// Test certificates made at run time: a CA written to a PEM file, and server
// certificates it signs for a given host; plus the TLS side of a fake server.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "fake_explorer.hpp"

namespace ztest {

struct TlsKeyPair {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

namespace tls_detail {

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// `issuer` null: self-signed CA. Otherwise a server certificate for `alt_name`
// ("IP:127.0.0.1", "DNS:name").
inline TlsKeyPair make_cert(const std::string& common_name, const TlsKeyPair* issuer, const char* alt_name) {
  TlsKeyPair out;
  out.key.reset(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  out.cert.reset(X509_new(), &X509_free);
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  add_ext(x, signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    add_ext(x, signer, NID_authority_key_identifier, "keyid");
    add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(x, signer, NID_ext_key_usage, "serverAuth");
    add_ext(x, signer, NID_subject_alt_name, alt_name);
  } else {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

struct SslStream : FakeExplorer::Stream {
  explicit SslStream(SSL* ssl) : ssl(ssl) {}
  ~SslStream() override {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  long read(char* buf, std::size_t n) override { return SSL_read(ssl, buf, static_cast<int>(n)); }
  void write(const std::string& data) override { SSL_write(ssl, data.data(), static_cast<int>(data.size())); }
  SSL* ssl;
};

}  // namespace tls_detail

/// A certificate authority of its own, its certificate in `<dir>/ca.pem`.
class TestCa {
 public:
  explicit TestCa(const std::filesystem::path& dir, const std::string& name = "Zanvo test CA")
      : pair_(tls_detail::make_cert(name, nullptr, nullptr)), file_(dir / (name + ".pem")) {
    std::unique_ptr<FILE, decltype(&fclose)> out(fopen(file_.c_str(), "w"), &fclose);
    if (!out || !PEM_write_X509(out.get(), pair_.cert.get())) throw std::runtime_error("cannot write CA file");
  }
  const std::filesystem::path& file() const { return file_; }
  /// A server certificate for `alt_name`, signed by this CA.
  TlsKeyPair issue(const char* alt_name) const { return tls_detail::make_cert("explorer", &pair_, alt_name); }

 private:
  TlsKeyPair pair_;
  std::filesystem::path file_;
};

/// A fake explorer speaking HTTPS with `identity`; a failed handshake drops the
/// connection before any request is read.
inline std::unique_ptr<FakeExplorer> https_explorer(const TlsKeyPair& identity) {
  // OpenSSL writes with write(2): a client that hangs up must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  SSL_CTX_use_certificate(ctx.get(), identity.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), identity.key.get());
  return std::make_unique<FakeExplorer>("https", [ctx](int fd) -> std::unique_ptr<FakeExplorer::Stream> {
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    return std::make_unique<tls_detail::SslStream>(ssl);
  });
}

}  // namespace ztest
