#pragma once
// The request records of the "/api" routes, read from a JSON body in one
// typed pass: object or array form, unknown keys skipped, the first missing
// member and any repeated one refused. A body that does not read gives the
// refusal the route answers with (415, 413, 400 syntax, 422 data), its text
// naming the member at fault ("amount: invalid type: …").
#include <optional>
#include <string>
#include <variant>

#include "zapi/common/extract.hpp"
#include "zapi/http/message.hpp"

namespace zapi::rest {

struct CreateAccountReq {
  std::optional<std::string> password;
};

struct ImportAccountReq {
  std::string privateKey;
  std::optional<std::string> password;
};

struct SendTxReq {
  std::string from;
  std::string to;
  double amount = 0;
  std::optional<std::string> password;
  std::optional<std::string> signature;
};

struct CrossBorderPaymentReq {
  std::string from_address;
  std::string to_address;
  double amount = 0;
  std::string from_currency;
  std::string to_currency;
  std::string private_key;
};

struct StakeReq {
  std::string address;
  double amount = 0;
  std::optional<std::string> validatorAddress;
  std::optional<std::string> password;
  std::optional<std::string> signature;
};

struct ClaimRewardsReq {
  std::string address;
  std::optional<std::string> password;
};

struct RegisterValidatorPaidReq {
  std::string address;
  std::string signature;
};

struct BridgeQuoteReq {
  std::string fromChain;
  std::string toChain;
  std::optional<std::string> token;
  double amount = 0;
};

template <class T>
using BodyRead = std::variant<T, BodyRefusal>;

/// The record of a request's body after the content-type and size checks.
template <class T>
BodyRead<T> read_body(const zapi::http::Request& request);

/// The same reading over a bare text (no header checks): for tests and tools.
template <class T>
BodyRead<T> read_body_text(std::string_view text);

}  // namespace zapi::rest
