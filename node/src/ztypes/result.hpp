#pragma once
// One result type for the whole code base: a value, or a failure with the
// message text callers pass on unchanged and a code they branch on.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace ztypes {

/// What a caller can tell failures apart by; the text stays what is printed.
/// A code exists only where some caller takes a different path on it.
enum class ErrorCode : std::uint16_t {
  Unspecified,
  ValidatorCapReached,  // the validator set is full
  HttpsBindFailed,      // the HTTPS listener could not start: serve plain HTTP only
  MalformedInput,       // the request itself cannot be read (answered as bad params, not a refusal)
  PromoLimited,         // the promotional programme takes no account now: full, or its treasury short
  DepositNeedsReview,   // a deposit paid custody but its recipient is not proven: an operator looks at it
  StoreDamaged,         // a stored record cannot be read: never taken for an absent one
  WritesRefused,        // the store takes no writes for now; it logged why, once
  StoreReopened,        // a view of the store that a reopening let go (or the store is closed): no damage,
                        // the same read succeeds on a fresh view
};

/// A write refused because the store takes none (a damaged table, or a
/// failed write or sync it is recovering from, or a reopening that left it
/// closed): the store logged the cause once, so its callers say nothing more of it.
inline bool store_stopped(ErrorCode code) {
  return code == ErrorCode::StoreDamaged || code == ErrorCode::WritesRefused || code == ErrorCode::StoreReopened;
}

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::Unspecified;
};

inline Error err(std::string message) { return Error{std::move(message)}; }
inline Error err(ErrorCode code, std::string message) { return Error{std::move(message), code}; }

/// The system's text for an errno value, in the form the node reports it:
/// "Address already in use (os error 98)".
inline std::string os_error_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  ErrorCode code() const { return std::get<1>(v_).code; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), code_(error.code), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  ErrorCode code() const { return code_; }
  Error take_error() && { return Error{std::move(error_), code_}; }

 private:
  std::string error_;
  ErrorCode code_ = ErrorCode::Unspecified;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace ztypes
