#include "zapi/rest/faucet.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <vector>
#include <optional>
#include <mutex>
#include <unordered_map>

#include "util/mutex.hpp"
#include "zapi/rest/address_normaliser.hpp"
#include "node/write_path.hpp"
#include "config/network.hpp"
#include "zapi/common/client_limits.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/faucet_grants.hpp"

namespace zapi {

namespace {

using Instant = std::chrono::steady_clock::time_point;

}  // namespace

// A grant as the store holds it, with the instant the tables count it at.
struct StoredGrant {
  zchain::FaucetGrant grant;
  Instant instant;
};

struct FaucetTables {
  util::Mutex mu;
  std::unordered_map<std::string, Instant> last_grant GUARDED_BY(mu);
  GrantWindow grants GUARDED_BY(mu){kFaucetGrantsPerClientHour, kFaucetGrantsPerHour, std::chrono::hours(1)};
  /// The grants in the store, oldest first; each goes with the first grant made after its cooldown.
  std::deque<StoredGrant> stored GUARDED_BY(mu);
  MonotonicClock clock;
};

std::shared_ptr<FaucetTables> new_faucet_tables() { return std::make_shared<FaucetTables>(); }

namespace {

Instant now_locked(const FaucetTables& table) {
  return table.clock ? table.clock() : std::chrono::steady_clock::now();
}

// The 40 digits folded, so every spelling of one account shares its cooldown.
std::string fold_account(std::string address) {
  std::transform(address.begin() + 4, address.end(), address.begin() + 4,
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return address;
}

// Gives the grant back after a failure of ours, unless a later grant replaced
// it; the expired grants its batch did not remove go back to be removed later.
void restore_grant(FaucetTables& table, const std::string& client, const std::string& address, Instant granted,
                   std::optional<Instant> previous, std::vector<StoredGrant> expired) {
  util::MutexLock lock(table.mu);
  table.stored.insert(table.stored.begin(), std::make_move_iterator(expired.begin()), std::make_move_iterator(expired.end()));
  table.grants.give_back(client, granted);
  auto it = table.last_grant.find(address);
  if (it == table.last_grant.end() || it->second != granted) return;
  if (previous)
    it->second = *previous;
  else
    table.last_grant.erase(it);
}

// A chain lock held by block production is let go within milliseconds; a
// short bounded wait keeps spurious "busy" answers away.
constexpr node::ChainPatience kFaucetPatience{std::chrono::milliseconds(250)};

}  // namespace

void reset_faucet_tables(node::AppState& state, MonotonicClock clock) {
  auto& table = *state.faucet;
  util::MutexLock lock(table.mu);
  table.last_grant.clear();
  table.grants = GrantWindow(kFaucetGrantsPerClientHour, kFaucetGrantsPerHour, std::chrono::hours(1));
  table.stored.clear();
  table.clock = std::move(clock);
}

ztypes::Status restore_faucet_grants(node::AppState& state) {
  std::int64_t now_seconds = 0;
  auto loaded = with_chain(state, [&](const zchain::Blockchain& chain) -> ztypes::Result<std::vector<zchain::FaucetGrant>> {
    now_seconds = chain.books.env.clock->now().seconds;
    if (!chain.books.store) return std::vector<zchain::FaucetGrant>{};
    return zchain::load_faucet_grants(*chain.books.store);
  });
  if (!loaded) return std::move(loaded).take_error();
  auto& table = *state.faucet;
  util::MutexLock lock(table.mu);
  const Instant now = now_locked(table);
  for (auto& grant : *loaded) {
    // A clock set back counts a grant from the future as made now.
    const auto age = std::chrono::seconds(std::max<std::int64_t>(0, now_seconds - grant.at));
    const Instant at = now - std::min<Instant::duration>(age, now.time_since_epoch());
    if (age < kFaucetCooldown) {
      auto& last = table.last_grant[grant.account];
      last = std::max(last, at);
    }
    if (age < std::chrono::hours(1)) (void)table.grants.take(grant.client, at);
    table.stored.push_back({std::move(grant), at});
  }
  return {};
}

FaucetResult run_faucet(node::AppState& state, const nlohmann::json& body, const FaucetRequest& request) {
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
  std::vector<StoredGrant> expired;
  auto& table = *state.faucet;
  {
    util::MutexLock lock(table.mu);
    const Instant now = now_locked(table);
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
      const auto elapsed = now > it->second ? now - it->second : Instant::duration::zero();
      if (elapsed < kFaucetCooldown) {
        const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(kFaucetCooldown - elapsed).count();
        result.hours = static_cast<std::uint64_t>(remaining / 3600);
        result.minutes = static_cast<std::uint64_t>(remaining % 3600 / 60);
        return refuse(FaucetOutcome::Cooldown);
      }
      previous = it->second;
    } else if (table.last_grant.size() >= kMaxFaucetCooldowns) {
      std::erase_if(table.last_grant, [&](const auto& entry) { return now - entry.second >= kFaucetCooldown; });
      // Only a newcomer is refused: the accounts already held keep their turn.
      if (table.last_grant.size() >= kMaxFaucetCooldowns) return refuse(FaucetOutcome::TableFull);
    }
    granted = now;
    table.last_grant[address] = now;
    // Grants past their cooldown count for nothing any more: they leave the store with this one.
    while (!table.stored.empty() && now - table.stored.front().instant >= kFaucetCooldown) {
      expired.push_back(std::move(table.stored.front()));
      table.stored.pop_front();
    }
  }

  zchain::FaucetGrant stored{0, address, request.client};
  auto credit = [&](zchain::Blockchain& chain) -> ztypes::Result<ztypes::Amount> {
    // Stored with the credit: a restart keeps counting it.
    stored.at = chain.books.env.clock->now().seconds;
    zcore::WriteBatch batch;
    zchain::put_faucet_grant(batch, stored);
    for (const auto& old : expired) zchain::remove_faucet_grant(batch, old.grant);
    auto paid = zchain::faucet_credit(chain, address, request.amount, std::move(batch));
    if (!paid.ok()) return std::move(paid).take_error();
    return zchain::balance_of(chain, address);
  };
  std::optional<ztypes::Result<ztypes::Amount>> credited;
  if (request.wait_for_chain)
    credited = seal_and_announce(state, node::SealedWith::BlockOnly, credit);
  else
    credited = seal_and_announce_within(state, kFaucetPatience, node::SealedWith::BlockOnly, credit);
  if (!credited || !credited->ok()) {
    if (credited) result.error = credited->error();
    restore_grant(table, request.client, address, granted, previous, std::move(expired));
    result.outcome = credited ? FaucetOutcome::CreditFailed : FaucetOutcome::Busy;
    return result;
  }
  {
    util::MutexLock lock(table.mu);
    table.stored.push_back({std::move(stored), granted});
  }
  result.new_balance = **credited;
  result.outcome = FaucetOutcome::Granted;
  return result;
}

}  // namespace zapi
