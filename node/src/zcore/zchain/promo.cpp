// Promotional accounts: opening with the bonus paid on chain, identity and
// purchase, each account stored under its own key before the call returns.
#include "zcore/zchain/promo.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/amount_codec.hpp"

namespace zchain {
namespace {

using nlohmann::json;
constexpr std::string_view kAccountPrefix = detail::kPromoAccountPrefix;

// Any value that is not text, including the null written by opt_json, reads as absent instead of
// failing the record.
std::optional<std::string> opt_text(const json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The e-mail and phone indexes: each names the one account that recorded it.
void index_account(Blockchain& chain, const PromoAccount& account) {
  // Assignment replaces an existing owner, so record_promo_identity looks for duplicates before it
  // calls this.
  if (account.email) chain.promo.promo_emails[*account.email] = account.address;
  if (account.phone) chain.promo.promo_phones[*account.phone] = account.address;
}

// Without a store this succeeds and the account lives in memory only. Callers run it before
// touching the maps, so a refusal leaves memory as it was.
ztypes::Status store_account(Blockchain& chain, const PromoAccount& account) {
  if (!chain.books.store) return {};
  if (auto s = chain.books.store->put(promo_account_key(account.address), promo_account_text(account)); !s.ok())
    return ztypes::err(s.code(), "Failed to store promotional account: " + s.error());
  return {};
}

}  // namespace

std::string promo_account_key(std::string_view address) { return std::string(kAccountPrefix) + std::string(address); }

// The fields are positional: load_promo_accounts reads them by index and demands exactly nine, so
// both functions must change together.
std::string promo_account_text(const PromoAccount& a) {
  // The amount goes in as text because the library's integers hold 64 bits and an Amount can be
  // wider.
  const json record = json::array({ztypes::amount_to_text(a.bonus_locked), a.address, a.source, opt_json(a.full_name),
                                   opt_json(a.email), opt_json(a.phone), a.created_at, a.identity_verified,
                                   a.has_purchased});
  // User text may contain invalid UTF-8, on which the default handler would throw; here the bad
  // bytes are replaced.
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

ztypes::Status load_promo_accounts(Blockchain& chain) {
  if (!chain.books.store) return {};
  return zcore::read_records(*chain.books.store, kAccountPrefix, [&](std::string_view, std::string_view value) -> ztypes::Status {
    // With exceptions off, malformed text gives a discarded value, which the array test below
    // turns away.
    auto j = json::parse(value, nullptr, false);
    // Only the amount and the address are required; a wrong type in a later field falls back to
    // empty, zero or false.
    if (!j.is_array() || j.size() != 9 || !j[0].is_string() || !j[1].is_string()) return ztypes::err("not an account");
    auto locked = ztypes::parse_amount_text(j[0].get<std::string>());
    if (!locked) return ztypes::err(locked.error());
    PromoAccount account;
    account.bonus_locked = *locked;
    account.address = j[1].get<std::string>();
    account.source = j[2].is_string() ? j[2].get<std::string>() : "";
    account.full_name = opt_text(j[3]);
    account.email = opt_text(j[4]);
    account.phone = opt_text(j[5]);
    account.created_at = j[6].is_number_integer() ? j[6].get<std::int64_t>() : 0;
    account.identity_verified = j[7].is_boolean() && j[7].get<bool>();
    account.has_purchased = j[8].is_boolean() && j[8].get<bool>();
    // Must come before the account is moved into the map.
    index_account(chain, account);
    chain.promo.promo_locked[account.address] = std::move(account);
    return {};
  });
}

// The treasury is checked first, so its refusal is the one reported when the programme is also
// full. A balance of exactly one bonus still passes.
ztypes::Status promo_registrations_open(const Blockchain& chain) {
  if (balance_of(chain, zcore::kTreasuryAddress) < kPromoBonus)
    return ztypes::err(ztypes::ErrorCode::PromoLimited, "Fonds promotionnels temporairement épuisés");
  if (chain.promo.promo_locked.size() >= kMaxPromoAccounts)
    return ztypes::err(ztypes::ErrorCode::PromoLimited, std::string(kPromoLimitedText));
  return {};
}

// The record travels in the same batch as the treasury credit, and promo_locked is filled only
// after that credit succeeds. A refused payment therefore leaves no account behind.
ztypes::Status open_promo_account(Blockchain& chain, const std::string& address, std::string source) {
  if (chain.promo.promo_locked.count(address)) return ztypes::err("Ce compte a déjà un bonus promotionnel");
  if (auto open = promo_registrations_open(chain); !open.ok()) return open;
  PromoAccount account;
  account.bonus_locked = kPromoBonus;
  account.address = address;
  account.source = std::move(source);
  account.created_at = chain.books.env.clock->now().seconds;
  zcore::WriteBatch records;
  if (chain.books.store) records.put(promo_account_key(address), promo_account_text(account));
  // The bonus goes on chain as a treasury credit, sealed and stored with the account.
  if (auto paid = detail::sealed_treasury_credit(chain, address, kPromoBonus, std::move(records), "promotional account");
      !paid.ok())
    return paid;
  chain.promo.promo_locked[address] = std::move(account);
  if (chain.books.env.log) chain.books.env.log->out("🎁 Compte promo créé: " + address.substr(0, 20) + " — 1 zVn verrouillé");
  return {};
}

// Every check runs against the current account, then a changed copy is stored, and only then do
// the indexes and the account in memory follow.
ztypes::Result<bool> record_promo_identity(Blockchain& chain, const std::string& address, std::string full_name,
                                           std::string email, std::string phone) {
  auto it = chain.promo.promo_locked.find(address);
  if (it == chain.promo.promo_locked.end()) return ztypes::err("Compte promotionnel introuvable");
  if (it->second.identity_verified) return ztypes::err("Identité déjà enregistrée — modification impossible");
  if (full_name.size() < 2) return ztypes::err("Nom complet requis (minimum 2 caractères)");
  if (email.find('@') == std::string::npos || email.find('.') == std::string::npos)
    return ztypes::err("Email invalide");
  if (phone.size() < 6) return ztypes::err("Numéro de téléphone invalide (minimum 6 chiffres)");
  // An entry that already points to this address is not a duplicate, so only another account's
  // claim refuses.
  if (auto owner = chain.promo.promo_emails.find(email); owner != chain.promo.promo_emails.end() && owner->second != address)
    return ztypes::err("Cet email est déjà associé à un autre compte");
  if (auto owner = chain.promo.promo_phones.find(phone); owner != chain.promo.promo_phones.end() && owner->second != address)
    return ztypes::err("Ce numéro de téléphone est déjà associé à un autre compte");
  PromoAccount updated = it->second;
  updated.full_name = std::move(full_name);
  updated.email = std::move(email);
  updated.phone = std::move(phone);
  updated.identity_verified = true;
  // Covers the purchase that came first; in the opposite order record_promo_purchase does the
  // release.
  if (updated.has_purchased) updated.bonus_locked = 0;
  if (auto stored = store_account(chain, updated); !stored.ok()) return std::move(stored).take_error();
  index_account(chain, updated);
  // Worked out before `updated` is moved from.
  const bool released = updated.bonus_locked == 0 && updated.has_purchased;
  it->second = std::move(updated);
  if (chain.books.env.log) chain.books.env.log->out("🪪 Identité promo validée: " + address.substr(0, 20));
  return released;
}

// A repeated call skips the block below: nothing is stored again, released_now stays false and
// only the current lock is reported.
ztypes::Result<PromoPurchase> record_promo_purchase(Blockchain& chain, const std::string& address) {
  auto it = chain.promo.promo_locked.find(address);
  if (it == chain.promo.promo_locked.end()) return ztypes::err("Compte promotionnel introuvable");
  PromoPurchase outcome;
  if (!it->second.has_purchased) {
    PromoAccount updated = it->second;
    // The balance must exceed the locked bonus: with one coin locked, exactly one coin is refused
    // and a single unit more is accepted.
    if (balance_of(chain, address) <= updated.bonus_locked) return ztypes::err("No purchase found for this account");
    updated.has_purchased = true;
    Amount released = 0;
    if (updated.identity_verified) {
      // Kept for the log line, since the account's own amount is cleared next.
      released = updated.bonus_locked;
      updated.bonus_locked = 0;
      outcome.released_now = true;
    }
    if (auto stored = store_account(chain, updated); !stored.ok()) return std::move(stored).take_error();
    if (outcome.released_now && chain.books.env.log)
      chain.books.env.log->out(fmt::format("🔓 Bonus promo déverrouillé: {} — {} zVn disponibles", address.substr(0, 20),
                                     ztypes::amount_to_text(released / ztypes::kUnitsPerCoin)));
    it->second = std::move(updated);
  }
  // Read from the map after any update, so it holds on both paths: a purchase without identity
  // still reports the bonus as locked.
  outcome.locked_after = it->second.bonus_locked != 0;
  return outcome;
}

}  // namespace zchain
