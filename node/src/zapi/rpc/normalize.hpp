#pragma once
// Pure text helpers of the JSON-RPC handlers: Ethereum-shaped address and
// hash texts, coin and euro amount texts, and the address forms that the
// wallet methods derive from a parameter.
#include <optional>
#include <string>
#include <string_view>

#include "ztypes/amount.hpp"

namespace zapi {

/// "0x" + exactly 40 hex digits from any text: leading "0x" (repeated) then
/// leading "zPub" (repeated) removed, non-hex characters dropped, padded with
/// zeros on the left or cut to the first 40. Digit case is kept.
std::string normalize_to_evm_address(std::string_view text);

/// The same with "zTx" and 64 digits.
std::string normalize_to_evm_tx_hash(std::string_view text);

/// "1.5 ZANVO": whole coins, then the fraction without trailing zeros.
std::string format_zanvo_amount(ztypes::Amount amount);

/// A figure in units of 10^-8 EUR: "X/10^8.XXXXXXXX" followed by `unit`
/// (" EUR/ZANVO" for a price, " EUR" for a sum).
std::string euro_text(ztypes::Amount nano_eur, std::string_view unit);

/// "zPub" + the 40 characters after "0x", lower-cased, for a 42-character
/// "0x" text; nothing otherwise (no hex check).
std::optional<std::string> evm_to_native(std::string_view text);
/// "0x" + the 40 characters after "zPub", case kept, for a 44-character
/// "zPub" text; nothing otherwise.
std::optional<std::string> native_to_evm(std::string_view text);

/// Both forms of an address parameter. A failed conversion leaves a form empty.
struct AddressForms {
  std::string native;
  std::string evm;
};

/// A text longer than 3 characters beginning "zPub" is native, else one of at
/// least 2 beginning "0x" is EVM; anything else gives nothing.
std::optional<AddressForms> classify_address(std::string_view text);

/// ASCII lower case.
std::string lower_ascii(std::string_view text);

}  // namespace zapi
