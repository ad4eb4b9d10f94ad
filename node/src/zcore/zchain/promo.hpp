#pragma once
// Promotional accounts: a bonus paid from the treasury and held locked until
// the account has recorded its identity and bought coins. The accounts are
// chain state: the lock is read by every spending rule, and each account is
// stored under its own key, apart from the state keys, so it survives a
// restart with the coins the stored blocks give.
#include <cstddef>
#include <string>
#include <string_view>

#include "zcore/zchain/blockchain.hpp"
#include "ztypes/result.hpp"

namespace zchain {

/// The bonus each account is paid, locked.
inline constexpr Amount kPromoBonus = ztypes::kUnitsPerCoin;
/// Promotional accounts in all: the most the programme takes from the treasury.
inline constexpr std::size_t kMaxPromoAccounts = 10'000;
/// The refusal once the programme is full (code PromoLimited); the registration
/// routes answer it for their rate bounds too.
inline constexpr std::string_view kPromoLimitedText = "Promotional registrations are limited — retry later";

/// Store key of an account's record; sorts after the chain's own keys.
std::string promo_account_key(std::string_view address);
/// The record as stored (compact JSON array).
std::string promo_account_text(const PromoAccount& account);

/// Fills `promo_locked`, `promo_emails` and `promo_phones` from the store
/// (opening); records that do not read are passed over. A chain without a
/// store keeps none.
ztypes::Status load_promo_accounts(Blockchain& chain);

/// Whether the programme can open an account for anyone now. Its refusals
/// (code PromoLimited) meet every registration until the treasury is funded
/// again ("Fonds promotionnels temporairement épuisés") or for good, the
/// programme being full (`kPromoLimitedText`): a route checks them before it
/// draws a key or takes the chain to change it.
ztypes::Status promo_registrations_open(const Blockchain& chain);

/// Opens the account with `kPromoBonus` locked, paid from the treasury as a
/// faucet credit sealed in a block of its own and stored with the record in
/// one batch. Refusals, changing nothing: "Ce compte a déjà un bonus
/// promotionnel", those of `promo_registrations_open`, or the payment's (a
/// store's refusal keeps the store's code).
ztypes::Status open_promo_account(Blockchain& chain, const std::string& address, std::string source);

/// Records the account's identity, once; texts come trimmed. When the
/// purchase came first the bonus is released. Stored before it returns; true
/// when the bonus is released. Refusals, changing nothing: "Compte
/// promotionnel introuvable", "Identité déjà enregistrée — modification
/// impossible", "Nom complet requis (minimum 2 caractères)", "Email
/// invalide", "Numéro de téléphone invalide (minimum 6 chiffres)", "Cet email
/// est déjà associé à un autre compte", "Ce numéro de téléphone est déjà
/// associé à un autre compte", "Failed to store promotional account: …".
ztypes::Result<bool> record_promo_identity(Blockchain& chain, const std::string& address, std::string full_name,
                                           std::string email, std::string phone);

struct PromoPurchase {
  bool released_now = false;  // this call released the bonus
  bool locked_after = true;   // the bonus is still locked
};
/// Records the account's purchase, seen as coins beyond the locked bonus (the
/// request alone proves nothing); with the identity recorded, the bonus is
/// released. A purchase already recorded changes nothing. Refusals, changing
/// nothing: "Compte promotionnel introuvable", "No purchase found for this
/// account", "Failed to store promotional account: …".
ztypes::Result<PromoPurchase> record_promo_purchase(Blockchain& chain, const std::string& address);

}  // namespace zchain
