/*
 * Turns minisign key and signature files into checks made by libsodium. A configured key is Base64
 * around a whole key file whose second line is Base64 again, so both key parsers and the verifier
 * depend on base64_decode, and the file texts are cut by lines_of. The verifier takes a parsed key
 * and answers the trusted comment only after both signatures hold. Each function that calls
 * libsodium runs sodium_ready first.
 */
#include "core/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace zshell {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void sodium_ready() {
  // A static local is initialized once, even when several threads arrive together.
  static const int ready = sodium_init();
  (void)ready;
}

// Lines without their LF or CRLF ends; a last line without an end counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text and must not outlive it. "a\r\nb\n" gives "a" and "b":
  // nothing remains after the last LF, so no empty line is added.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  sodium_ready();
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length from libsodium counts the closing NUL: 3 bytes reserve 5 characters and keep 4.
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  sodium_ready();
  // Three bytes per full group of four characters, plus three for an incomplete group: 56
  // characters reserve 45 bytes, and a key's 42 fit.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium may stop at a foreign character and still return 0, so
  // comparing end is what refuses trailing text. No characters are ignored: a line break fails
  // too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("invalid Base64");
  out.resize(length);
  return out;
}

Result<MinisignKey> parse_minisign_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0) return fail("invalid minisign public key");
  auto raw = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of public key make 42.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail("invalid minisign public key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignKey> parse_minisign_key_setting(std::string_view base64_of_file) {
  auto file = base64_decode(base64_of_file);
  if (!file) return fail("invalid minisign public key");
  return parse_minisign_key_file(*file);
}

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file) {
  sodium_ready();
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrustedPrefix, 0) != 0)
    return fail("invalid signature file");
  auto raw = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!raw || raw->size() != 74) return fail("invalid signature file");
  // "ED" marks a signature over the hash, "Ed" one over the data itself; only the case of the
  // second letter differs.
  bool prehashed = raw->compare(0, 2, "ED") == 0;
  if (!prehashed && raw->compare(0, 2, "Ed") != 0) return fail("unsupported signature algorithm");
  if (std::memcmp(raw->data() + 2, key.key_id.data(), 8) != 0)
    return fail("the signature was made with another key");
  const auto* signature = reinterpret_cast<const unsigned char*>(raw->data() + 10);
  std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("invalid signature file");

  int verified;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest, sizeof digest, key.public_key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()),
                                           data.size(), key.public_key.data());
  }
  if (verified != 0) return fail("signature verification failed");
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, so a comment moved here from another signature fails.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.public_key.data()) != 0)
    return fail("trusted comment signature verification failed");
  return std::string(trusted);
}

}  // namespace zshell
