#pragma once
// The test-network faucet shared by the JSON-RPC method and the root and
// "/api" routes: the network test, the address rule, one 24-hour cooldown
// per account for every entrance, a bound on grants per client and in all
// per hour, and the credit recorded on chain.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node/app_state.hpp"
#include "ztypes/amount.hpp"

namespace zapi {

enum class FaucetOutcome {
  Disabled, MissingAddress, BadFormat, ClientLimit, Cooldown, AllBusy, TableFull, Busy, CreditFailed, Granted
};

struct FaucetResult {
  FaucetOutcome outcome = FaucetOutcome::Disabled;
  std::string address;         // the account credited (hex digits in lower case)
  std::uint64_t hours = 0;     // cooldown left
  std::uint64_t minutes = 0;
  std::string error;           // the credit's refusal text
  ztypes::Amount new_balance = 0;
};

struct FaucetRequest {
  ztypes::Amount amount = 0;
  /// Take the "0x" form of an address too (the "/api" routes).
  bool normalise = false;
  /// Wait for the chain lock instead of answering busy (the "/api" routes).
  bool wait_for_chain = false;
  /// Who asks (zapi::client_key of the peer's address).
  std::string client;
};

/// Runs the faucet's steps in order for `body` (the params or body value):
/// the node must run the test network, `address` be a string naming an
/// account, the client under its hourly grants, the account out of its
/// cooldown, the faucet under its hourly grants in all; then the credit,
/// sealed and stored before the answer and announced to peers afterwards.
FaucetResult run_faucet(node::AppState& state, const nlohmann::json& body, const FaucetRequest& request);

/// Most accounts held in cooldown at once; past it new accounts are refused.
inline constexpr std::size_t kMaxFaucetCooldowns = 100'000;
inline constexpr std::chrono::seconds kFaucetCooldown{86'400};
/// Grants per client, and in all, in any hour: a day of grants in all stays
/// well under the cooldown table's size.
inline constexpr std::size_t kFaucetGrantsPerClientHour = 5;
inline constexpr std::size_t kFaucetGrantsPerHour = 600;

/// The refusal of a client past its hourly grants.
inline constexpr std::string_view kFaucetClientLimitText = "Faucet limit reached for this client — retry later";

/// Counts the grants stored by earlier runs (start-up): their cooldowns and
/// their places in the hourly bounds hold as if the node had not stopped. A
/// stored grant that cannot be read is damage (the start stops).
ztypes::Status restore_faucet_grants(node::AppState& state);

/// The monotonic clock the faucet's tables read (tests install their own;
/// empty restores the steady clock). Forgets every cooldown and grant.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
void reset_faucet_tables(node::AppState& state, MonotonicClock clock = {});

}  // namespace zapi
