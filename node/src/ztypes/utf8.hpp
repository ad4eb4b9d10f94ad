#pragma once
// UTF-8 validation: one scanner for every check in the node, with the error
// texts peers see in decode errors.
#include <cstddef>
#include <string_view>

#include "ztypes/result.hpp"

namespace ztypes {

/// Length of the longest prefix made of well-formed UTF-8 sequences
/// (no overlong forms, surrogates or values past U+10FFFF).
std::size_t utf8_valid_prefix(std::string_view bytes);

/// True when every byte belongs to a well-formed UTF-8 sequence.
inline bool is_valid_utf8(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

/// Succeeds when bytes are valid UTF-8. Otherwise the text is "invalid utf-8
/// sequence of {n} bytes from index {i}" (n: length of the maximal ill-formed
/// part, i: valid bytes before it) or "incomplete utf-8 byte sequence from
/// index {i}" when the input ends inside a valid prefix.
Status check_utf8(std::string_view bytes);

}  // namespace ztypes
