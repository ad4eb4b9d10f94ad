#pragma once
// The engine's word is ztypes' 256-bit integer; these names keep the engine's spelling.
#include "ztypes/uint256.hpp"

namespace zvm {

using ztypes::u128;
using ztypes::uint256;
using ztypes::DivResult;
using ztypes::add_with_carry;
using ztypes::addmod;
using ztypes::byte_at;
using ztypes::count_significant_bits;
using ztypes::count_significant_bytes;
using ztypes::exp;
using ztypes::from_be;
using ztypes::from_be32;
using ztypes::is_negative;
using ztypes::mulmod;
using ztypes::negate;
using ztypes::parse_uint256;
using ztypes::sar;
using ztypes::sdiv;
using ztypes::shift_amount;
using ztypes::shl;
using ztypes::shr;
using ztypes::signextend;
using ztypes::slt;
using ztypes::smod;
using ztypes::sub_with_borrow;
using ztypes::to_be32;
using ztypes::to_hex;
using ztypes::udivrem;

}  // namespace zvm
