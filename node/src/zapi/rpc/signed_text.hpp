#pragma once
// Checking the "zSig" signature of a signed method text.
#include <string_view>

namespace zapi {

/// True only when the signature verifies over the text for the address;
/// false for a wrong key and for every malformed signature or address.
bool signature_matches(std::string_view text, std::string_view signature, std::string_view address);

/// First `count` bytes of a text (all of it when shorter).
std::string_view byte_prefix(std::string_view text, std::size_t count);

}  // namespace zapi
