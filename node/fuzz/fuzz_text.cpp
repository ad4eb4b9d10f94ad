// The text forms of the records: hexadecimal, amounts, RFC 3339 times,
// addresses in both forms, secret keys and signatures. What is read is
// written back to the same text (or its one canonical spelling), and a
// signature is accepted only in that spelling over the message it signs.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ztypes/amount_codec.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/rfc3339.hpp"
#include "ztypes/zsign.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "fuzz_text: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = ztypes::hex_decode(text); bytes.ok()) {
    const std::string again = ztypes::hex_encode(std::span<const std::uint8_t>(*bytes));
    if (again != lower(text)) fail("hex round trip", text);
  }
  if (auto amount = ztypes::parse_amount_text(text); amount.ok()) {
    auto again = ztypes::parse_amount_text(ztypes::amount_to_text(*amount));
    if (!again.ok() || *again != *amount) fail("amount round trip", text);
  }
  if (auto time = ztypes::parse_rfc3339(text); time.ok()) {
    auto again = ztypes::parse_rfc3339(ztypes::format_rfc3339(*time));
    if (!again.ok() || *again != *time) fail("time round trip", text);
  }
  if (auto native = ztypes::evm_to_native_address(text); native.ok()) {
    auto back = ztypes::native_to_evm_address(*native);
    if (!back.ok() || *back != lower(text)) fail("address round trip", text);
  }
  if (auto pair = ztypes::key_pair_from_secret_text(text); pair.ok()) {
    // The key's texts name one address in its two forms.
    const auto forms = ztypes::key_text_forms(*pair);
    auto native = ztypes::evm_to_native_address(forms.evm_address);
    if (!native.ok() || *native != forms.native_address) fail("a key's two address forms disagree", text);
  }
  // Any text as a signature of a fixed message by a fixed address: an
  // accepted one can only be in the canonical spelling.
  {
    auto ok = ztypes::verify_signature("fuzz", text, "zPub7e5f4552091a69125d5dfcb7b8c2659029395bdf");
    if (ok.ok() && *ok && !(text.size() == 132 && text.starts_with("zSig") && lower_hex(text.substr(4))))
      fail("a signature verified in another spelling", text);
  }
  return 0;
}
