#pragma once
// The TLS configuration's Asio form, for the server's own sources.
#include <boost/asio/ssl/context.hpp>

#include "zapi/http/server.hpp"

namespace zapi::http {

struct TlsConfig {
  TlsConfig() : context(boost::asio::ssl::context::tls_server) {}
  // Shared by every connection; OpenSSL allows concurrent use of one SSL_CTX.
  mutable boost::asio::ssl::context context;
};

inline boost::asio::ssl::context& tls_context(const TlsConfig& config) { return config.context; }

}  // namespace zapi::http
