// Paid validator enrolment: a signed request, a fee worth 10,000 EUR at the
// native price (at least 1000 coins), a stake of twice the fee.
#include <fmt/format.h>

#include "zcore/zbridge/bridge_rules.hpp"
#include "zcore/zchain/chain_internal.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/zsign.hpp"

namespace zchain {
namespace {
// 10,000 EUR in hundred-millionths of a euro, the scale at which price_text splits a price:
// 1'000'000'000'000 / 100'000'000 = 10,000.
const Amount kTargetValue = 1'000'000'000'000;
const Amount kMinFee = Amount{1000} * ztypes::kUnitsPerCoin;
constexpr std::string_view kUsedPrefix = detail::kStateEnrolUsedPrefix;

// A signed enrolment counts once, whatever came of it: a refused one cannot
// be sent again later, by anyone, when the account would pay.
void spend_guard(Blockchain& chain, const std::string& guard) {
  chain.staking.used_enrolment_signatures.insert(guard);
  // Put straight into the store, outside any batch, because a refusal commits nothing else.
  if (chain.books.store) (void)chain.books.store->put(std::string(kUsedPrefix) + guard, "");
}
}  // namespace

// The price is the pool's euro reserve over its coin reserve, and the fee is rounded down to whole
// coins before it is turned into units. At a price of 250'000'000 (2.50 EUR) the fee is 4000
// coins; at 2'000'000'000 (20 EUR) the quotient is 500, so the minimum of 1000 applies. An empty
// pool has no price and takes the minimum too.
EnrolmentFee enrolment_fee(const Blockchain& chain) {
  EnrolmentFee out;
  if (chain.exchange.amm_zanvo_reserve == 0) {
    out.price = 0;
    out.fee = kMinFee;
  } else {
    out.price = chain.exchange.amm_eur_reserve / chain.exchange.amm_zanvo_reserve;
    // A price rounded down to 0 would divide by zero below; one above the target would give a
    // quotient of 0.
    if (out.price == 0 || out.price > kTargetValue)
      out.fee = kMinFee;
    else
      out.fee = std::max(kTargetValue / out.price * ztypes::kUnitsPerCoin, kMinFee);
  }
  out.fee_coins = out.fee / ztypes::kUnitsPerCoin;
  // The fraction is padded to eight digits: 100'000'005 reads 1.00000005, not 1.5.
  out.price_text = fmt::format("{}.{:0>8} EUR/ZANVO", ztypes::amount_to_text(out.price / 100'000'000),
                               ztypes::amount_to_text(out.price % 100'000'000));
  return out;
}

// The signature and guard checks return without spending anything; each refusal after them goes
// through refuse and uses the signature up. Balances change only after the savepoint is open. The
// returned stake is in units, not coins.
ztypes::Result<Amount> enroll_paid_validator(Blockchain& chain, const std::string& address,
                                             const std::string& signature) {
  const std::string message = "register_validator_paid:" + address;
  auto verdict = ztypes::verify_signature(std::string_view(message), signature, address);
  if (!verdict.ok()) return ztypes::err(fmt::format("Erreur signature: {}", verdict.error().text()));
  if (!verdict.value()) return ztypes::err("Signature invalide pour register_validator_paid");
  // A verified signature is well formed, so it has a guard.
  const std::string guard = zbridge::signature_guard(message, signature).value_or(signature);
  if (auto free = detail::check_guard_free(chain, chain.staking.used_enrolment_signatures, kUsedPrefix, guard); !free.ok())
    return std::move(free).take_error();
  auto refuse = [&](std::string text) -> ztypes::Result<Amount> {
    spend_guard(chain, guard);
    return ztypes::err(std::move(text));
  };

  const EnrolmentFee fee = enrolment_fee(chain);
  const Amount balance = balance_of(chain, address);
  if (balance < fee.fee)
    return refuse(fmt::format(
        "Solde insuffisant pour l'enregistrement validateur. Requis: {} ZANVO (≈ 10 000 € au prix actuel {} — prix "
        "varie selon l'AMM). Disponible: {} ZANVO",
        ztypes::amount_to_text(fee.fee_coins), fee.price_text, ztypes::amount_to_text(balance / ztypes::kUnitsPerCoin)));
  const Amount stake = 2 * fee.fee;
  if (chain.validators->validators.count(address)) return refuse("Adresse déjà enregistrée comme validateur");
  // The insert's own checks run before any payment, so a refusal charges nothing.
  if (chain.validators->validators.size() >= chain.validators->max_validators)
    return refuse("Impossible d'enregistrer le validateur: Validator cap reached");
  if (stake < chain.validators->min_stake) return refuse("Impossible d'enregistrer le validateur: Stake too low");

  auto sp = detail::open_savepoint(chain);
  const Amount royalty = detail::royalty_of(fee.fee);
  detail::debit(chain, address, fee.fee);
  chain.payouts.royalty_pool += royalty;
  // Royalty and treasury share add up to the fee debited, so rounding in the royalty loses no
  // unit.
  detail::credit(chain, std::string(zcore::kTreasuryAddress), fee.fee - royalty);
  (void)validator_set_insert(*chain.validators, address, stake);
  chain.books.journal.validators_dirty = true;
  const std::string payload = "validator_registration_paid";
  chain.pending.push_back(
      detail::system_record(chain.pending, address, std::string(zcore::kTreasuryAddress), fee.fee, chain.height, payload));
  chain.books.journal.pending_dirty = true;
  // The used mark travels in the batch that stores the payment, and enters the in-memory set only
  // once that batch is committed.
  zcore::WriteBatch used;
  if (chain.books.store) used.put(std::string(kUsedPrefix) + guard, "");
  if (auto s = detail::commit_batch(chain, std::move(used)); !s.ok()) {
    detail::rollback(chain, sp);
    // The address was absent at the check above, so this removes just the entry inserted here.
    chain.validators->validators.erase(address);
    return ztypes::err(s.code(), fmt::format("Failed to store validator enrolment: {}", s.error()));
  }
  chain.staking.used_enrolment_signatures.insert(guard);
  detail::release(chain, sp);
  // Dividing by half a coin's units gives the stake in coins: a fee of 1000 coins shows 2000.
  detail::log(chain).out(fmt::format(
      "✅ Validateur payant enregistré: {} (stake: {} ZANVO, frais: {} ZANVO ≈ 10 000 € → trésorerie)",
      address.substr(0, 24), ztypes::amount_to_text(fee.fee / (ztypes::kUnitsPerCoin / 2)),
      ztypes::amount_to_text(fee.fee_coins)));
  return stake;
}

}  // namespace zchain
