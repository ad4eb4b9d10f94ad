#pragma once
// UTF-8 validation with the error texts peers see in decode errors.
#include <string_view>

#include "ztypes/result.hpp"

namespace ztypes {

/// Succeeds when bytes are valid UTF-8. Otherwise the text is "invalid utf-8
/// sequence of {n} bytes from index {i}" (n: length of the maximal ill-formed
/// part, i: valid bytes before it) or "incomplete utf-8 byte sequence from
/// index {i}" when the input ends inside a valid prefix.
Status check_utf8(std::string_view bytes);

}  // namespace ztypes
