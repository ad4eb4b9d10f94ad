/*
 * Grants an account a faucet credit at most once per cooldown, within hourly limits per client and
 * overall. run_faucet checks the request, then books the grant in FaucetTables under its mutex,
 * drops that mutex and credits the account through the chain. Because the booking comes before the
 * payment, a second request for the same account meets the cooldown while the first is still being
 * paid. If the payment fails or the chain stays busy, restore_grant takes the booking back.
 */
#include "zapi/faucet.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <mutex>
#include <unordered_map>

#include "util/mutex.hpp"
#include "zapi/address_normaliser.hpp"
#include "zapi/write_path.hpp"
#include "config/network.hpp"
#include "zapi/client_limits.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace zapi {

namespace {

using Instant = std::chrono::steady_clock::time_point;

}  // namespace

// The clock carries no GUARDED_BY, yet reset_faucet_tables sets it and now_locked reads it with mu
// held; keep new uses under mu too.
struct FaucetTables {
  util::Mutex mu;
  std::unordered_map<std::string, Instant> last_grant GUARDED_BY(mu);
  GrantWindow grants GUARDED_BY(mu){kFaucetGrantsPerClientHour, kFaucetGrantsPerHour, std::chrono::hours(1)};
  MonotonicClock clock;
};

std::shared_ptr<FaucetTables> new_faucet_tables() { return std::make_shared<FaucetTables>(); }

namespace {

// Call with table.mu held. An empty clock falls back to the steady clock.
Instant now_locked(const FaucetTables& table) {
  return table.clock ? table.clock() : std::chrono::steady_clock::now();
}

// The 40 digits folded, so every spelling of one account shares its cooldown.
std::string fold_account(std::string address) {
  // Needs at least four characters; run_faucet calls this only after is_native_address has
  // accepted the address. The first four are left as they are.
  std::transform(address.begin() + 4, address.end(), address.begin() + 4,
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return address;
}

// Gives the grant back after a failure of ours, unless a later grant replaced it.
void restore_grant(FaucetTables& table, const std::string& client, const std::string& address, Instant granted,
                   std::optional<Instant> previous) {
  util::MutexLock lock(table.mu);
  // The client's window gets its grant back even when the account's entry below has since been
  // replaced.
  table.grants.give_back(client, granted);
  auto it = table.last_grant.find(address);
  // The instant identifies the booking: if this grant was booked at T1 and the entry now says T2,
  // a later grant owns it and must keep its cooldown.
  if (it == table.last_grant.end() || it->second != granted) return;
  if (previous)
    it->second = *previous;
  else
    table.last_grant.erase(it);
}

// A chain lock held by block production is let go within milliseconds; a
// short bounded wait keeps spurious "busy" answers away.
constexpr ChainPatience kFaucetPatience{std::chrono::milliseconds(250)};

}  // namespace

// The tables are emptied together with the clock change, since instants taken from two different
// clocks cannot be compared.
void reset_faucet_tables(AppState& state, MonotonicClock clock) {
  auto& table = *state.faucet;
  util::MutexLock lock(table.mu);
  table.last_grant.clear();
  table.grants = GrantWindow(kFaucetGrantsPerClientHour, kFaucetGrantsPerHour, std::chrono::hours(1));
  table.clock = std::move(clock);
}

FaucetResult run_faucet(AppState& state, const nlohmann::json& body, const FaucetRequest& request) {
  FaucetResult result;
  // The network chosen at start-up answers, whatever the environment says now.
  if (state.chain_id != config::kTestnetChainId) return result;
  if (!body.is_object() || !body.contains("address") || !body["address"].is_string()) {
    result.outcome = FaucetOutcome::MissingAddress;
    return result;
  }
  std::string address = body["address"].get<std::string>();
  if (request.normalise) address = normalize_to_native_address(address);
  if (!is_native_address(address)) {
    result.outcome = FaucetOutcome::BadFormat;
    return result;
  }
  address = fold_account(std::move(address));
  result.address = address;

  Instant granted;
  std::optional<Instant> previous;
  auto& table = *state.faucet;
  {
    util::MutexLock lock(table.mu);
    // One reading serves the window, the cooldown and the booking, so give_back and restore_grant
    // can later name the very same instant.
    const Instant now = now_locked(table);
    // The window is charged first, so each refusal further down in this block has to go through
    // refuse, which returns the charge.
    if (auto verdict = table.grants.take(request.client, now); verdict != GrantWindow::Verdict::Granted) {
      result.outcome = verdict == GrantWindow::Verdict::ClientFull ? FaucetOutcome::ClientLimit : FaucetOutcome::AllBusy;
      return result;
    }
    auto refuse = [&](FaucetOutcome outcome) REQUIRES(table.mu) {
      table.grants.give_back(request.client, now);
      result.outcome = outcome;
      return result;
    };
    if (auto it = table.last_grant.find(address); it != table.last_grant.end()) {
      // A clock reading at or before the last grant counts as no time elapsed, which leaves the
      // whole cooldown to wait.
      const auto elapsed = now > it->second ? now - it->second : Instant::duration::zero();
      if (elapsed < kFaucetCooldown) {
        const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(kFaucetCooldown - elapsed).count();
        // Whole hours and minutes, seconds dropped: 5430 seconds left gives 1 hour and 30 minutes.
        result.hours = static_cast<std::uint64_t>(remaining / 3600);
        result.minutes = static_cast<std::uint64_t>(remaining % 3600 / 60);
        return refuse(FaucetOutcome::Cooldown);
      }
      previous = it->second;
    } else if (table.last_grant.size() >= kMaxFaucetCooldowns) {
      // Expired entries are swept out only when a new account meets a full table, so ordinary
      // requests do not pay for the scan.
      std::erase_if(table.last_grant, [&](const auto& entry) { return now - entry.second >= kFaucetCooldown; });
      // Only a newcomer is refused: the accounts already held keep their turn.
      if (table.last_grant.size() >= kMaxFaucetCooldowns) return refuse(FaucetOutcome::TableFull);
    }
    granted = now;
    table.last_grant[address] = now;
  }

  auto credit = [&](zchain::Blockchain& chain) -> ztypes::Result<ztypes::Amount> {
    auto paid = zchain::faucet_credit(chain, address, request.amount);
    if (!paid.ok()) return std::move(paid).take_error();
    return zchain::balance_of(chain, address);
  };
  // Two layers of failure: an empty optional means the chain was not obtained in time (Busy), an
  // error inside means the credit itself failed (CreditFailed).
  std::optional<ztypes::Result<ztypes::Amount>> credited;
  if (request.wait_for_chain)
    credited = seal_and_announce(state, SealedWith::BlockOnly, credit);
  else
    credited = seal_and_announce_within(state, kFaucetPatience, SealedWith::BlockOnly, credit);
  if (!credited || !credited->ok()) {
    if (credited) result.error = credited->error();
    restore_grant(table, request.client, address, granted, previous);
    result.outcome = credited ? FaucetOutcome::CreditFailed : FaucetOutcome::Busy;
    return result;
  }
  result.new_balance = **credited;
  result.outcome = FaucetOutcome::Granted;
  return result;
}

}  // namespace zapi
