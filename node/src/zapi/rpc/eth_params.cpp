/*
 * Reads the text of request parameters into addresses, hashes, bytes and numbers, giving nothing
 * when the text does not fit, so the caller chooses the refusal. All but the quantity reader drop
 * "0x" prefixes first and judge what is left.
 */
#include "zapi/rpc/eth_params.hpp"

#include "zapi/rpc/normalize.hpp"
#include "ztypes/hex.hpp"

namespace zapi {

namespace {

// Only lower-case "0x" is dropped: "0x0xab" becomes "ab", while "0Xab" stays as it is.
std::string_view without_0x(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  return text;
}

// True for empty text, so the caller has to check the length itself.
bool all_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::optional<zcore::EvmAddress> read_eth_address(std::string_view text) {
  const std::string_view digits = without_0x(text);
  zcore::EvmAddress out{};
  // The length is checked first, so the decoder gets exactly the digits that fill 20 bytes.
  if (digits.size() != 40 || !ztypes::hex_decode_into(digits, out).ok()) return std::nullopt;
  return out;
}

std::optional<zcore::EvmAddress> read_account_address(std::string_view text) {
  return read_eth_address(text.starts_with("zPub") ? text.substr(4) : text);
}

std::optional<std::string> eth_hash_digits(std::string_view text) {
  const std::string_view digits = without_0x(text);
  if (digits.size() != 64 || !all_hex(digits)) return std::nullopt;
  return lower_ascii(digits);
}

std::optional<std::vector<std::uint8_t>> read_eth_data(std::string_view text) {
  auto bytes = ztypes::hex_decode(without_0x(text));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<zvm::uint256> read_eth_quantity(std::string_view text) {
  // The prefix is required and stays on for the parser; "0x" alone has no digits and is not read
  // as zero.
  if (!text.starts_with("0x") || text.size() == 2) return std::nullopt;
  zvm::uint256 value;
  if (!zvm::parse_uint256(text, value)) return std::nullopt;
  return value;
}

JsonRpcResponse invalid_address(std::string_view what) {
  return rpc_invalid_params("Invalid params: " + std::string(what) + " must be 20 bytes of hex");
}

JsonRpcResponse invalid_hash(std::string_view what) {
  return rpc_invalid_params("Invalid params: " + std::string(what) + " must be 32 bytes of hex");
}

std::optional<JsonRpcResponse> refuse_unless_account(const json& params, std::size_t position) {
  // The order matters: indexing a const array past its end is undefined, so kind and size are
  // tested before the element is touched.
  if (params.is_array() && params.size() > position && params[position].is_string() &&
      read_account_address(params[position].get_ref<const std::string&>()))
    return std::nullopt;
  return invalid_address("address");
}

}  // namespace zapi
