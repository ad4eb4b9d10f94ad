// The promotional routes: the registration link as a scannable QR image, and
// the bonus flow (register, identity, purchase, status). The bonus coin is a
// treasury credit sealed on chain; the account records are stored with it or
// before each answer. Personal data (e-mail, phone, name) is never printed
// and never answered: status shows only the steps.
#include <cmath>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <qrencode.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/env.hpp"
#include "config/random.hpp"
#include "zapi/address_normaliser.hpp"
#include "zapi/body_fields.hpp"
#include "zapi/client_limits.hpp"
#include "zapi/governance_routes.hpp"
#include "zapi/handlers/broadcast.hpp"
#include "zapi/handlers/gov_methods.hpp"
#include "zapi/promo_state.hpp"
#include "zapi/request_env.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/zsign.hpp"

namespace zapi::chain_api {

namespace {

// Side of one module in SVG units. The rect text in promo_qr_svg writes out 4 for width and
// height, so the two must change together.
constexpr int kModule = 4;
constexpr int kMargin = 16;  // four modules: the quiet zone readers need

// Lets unique_ptr release the code through the library's own function on each way out of
// promo_qr_svg.
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

// PUBLIC_URL is joined as it stands, so it should not end in a slash. Without it the link names
// localhost and the port, 8080 when PORT is unset, which only a device on the same machine can
// open.
std::string promo_link() {
  std::string base;
  if (auto url = request_env("PUBLIC_URL"))
    base = *url;
  else
    base = "http://localhost:" + request_env("PORT").value_or("8080");
  return base + "/api/promo/register?source=qr";
}

// Draws a white square, one black rect for each dark module, and the badge last so that it lies on
// top. Gives nothing when the library cannot encode the link, for instance because it is too long
// for a code at this level.
std::optional<std::string> promo_qr_svg(const std::string& link) {
  // Level H: the badge in the centre hides some modules, which the error
  // correction restores.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(link.size()),
                                                         reinterpret_cast<const unsigned char*>(link.data()), 0,
                                                         QR_ECLEVEL_H));
  if (!code) return std::nullopt;
  const int width = code->width;
  // A code 41 modules wide gives 4 * 41 + 2 * 16 = 196 units, with its centre at 98.
  const int size = kModule * width + 2 * kMargin;
  const int centre = size / 2;
  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {0}" width="{0}" height="{0}"><rect width="{0}" height="{0}" fill="white"/>)",
      size);
  // The library stores modules row by row, one byte each, and the lowest bit says whether the
  // module is dark; the other bits describe its role and must be masked off.
  for (int row = 0; row < width; ++row)
    for (int column = 0; column < width; ++column)
      if (code->data[row * width + column] & 1)
        fmt::format_to(std::back_inserter(svg), R"(<rect x="{}" y="{}" width="4" height="4" fill="black"/>)",
                       kMargin + kModule * column, kMargin + kModule * row);
  // The badge is 24 units across, which is six modules. A larger one hides more modules and uses
  // up more of the error correction.
  fmt::format_to(std::back_inserter(svg),
                 R"(<circle cx="{0}" cy="{0}" r="12" fill="#00C853"/><text x="{0}" y="{0}" text-anchor="middle" )"
                 R"(dominant-baseline="central" font-size="12" font-weight="bold" fill="white">zVn</text></svg>)",
                 centre);
  return svg;
}

// The link is built from the environment on each request, but the answer may be cached for 86400
// seconds, one day, so a changed PUBLIC_URL can take that long to show.
http::Response promo_qr_image(const ApiRequest&) {
  auto svg = promo_qr_svg(promo_link());
  if (!svg) return text_response(500, "QR generation failed");
  http::Response response;
  response.status = 200;
  response.set_header("Content-Type", "image/svg+xml");
  response.set_header("Cache-Control", "public, max-age=86400");
  response.body = std::move(*svg);
  return response;
}

}  // namespace zapi::chain_api

namespace zapi {

namespace {

using nlohmann::json;
using ztypes::Amount;
// One whole coin in base units. The answers and log lines spell out "1 zVn", so a different bonus
// needs those texts changed too.
constexpr Amount kBonus = ztypes::kUnitsPerCoin;
constexpr std::string_view kAccountPrefix = "state:promo:acct:";

// Reverse of opt_json: null, or a value of another type, reads back as no text.
std::optional<std::string> opt_text(const json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Records which address holds an e-mail and a phone; promo_identity reads these maps to refuse a
// second account with the same ones. An account without them adds nothing.
void index_account(zchain::Blockchain& chain, const zchain::PromoAccount& account) {
  if (account.email) chain.promo_emails[*account.email] = account.address;
  if (account.phone) chain.promo_phones[*account.phone] = account.address;
}

}  // namespace

std::string promo_account_key(const std::string& address) { return std::string(kAccountPrefix) + address; }

// The record is an array read back by position, so load_promo_state must match this order and its
// count of nine; changing either makes stored accounts unreadable. The amount is kept as text and
// parsed again on load. Invalid UTF-8 is replaced when written, since the default handling would
// throw.
std::string promo_account_text(const zchain::PromoAccount& a) {
  const json record = json::array({ztypes::amount_to_text(a.bonus_locked), a.address, a.source, opt_json(a.full_name),
                                   opt_json(a.email), opt_json(a.phone), a.created_at, a.identity_verified,
                                   a.has_purchased});
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Rebuilds the three promo maps from the stored records, so it has to run before requests look
// accounts up.
ztypes::Status load_promo_state(zchain::Blockchain& chain) {
  if (!chain.store) return {};
  return chain.store->scan(kAccountPrefix, [&](std::string_view key, std::string_view value) {
    if (key.substr(0, kAccountPrefix.size()) != kAccountPrefix) return false;
    auto j = json::parse(value, nullptr, false);
    // A record without the right shape, address or amount is passed over, so one bad entry does
    // not keep the others from loading. Less important fields fall back instead: no source, time
    // 0, or false.
    if (!j.is_array() || j.size() != 9 || !j[0].is_string() || !j[1].is_string()) return true;
    auto locked = ztypes::parse_amount_text(j[0].get<std::string>());
    if (!locked) return true;
    zchain::PromoAccount account;
    account.bonus_locked = *locked;
    account.address = j[1].get<std::string>();
    account.source = j[2].is_string() ? j[2].get<std::string>() : "";
    account.full_name = opt_text(j[3]);
    account.email = opt_text(j[4]);
    account.phone = opt_text(j[5]);
    account.created_at = j[6].is_number_integer() ? j[6].get<std::int64_t>() : 0;
    account.identity_verified = j[7].is_boolean() && j[7].get<bool>();
    account.has_purchased = j[8].is_boolean() && j[8].get<bool>();
    // Must come before the account is moved into the map, because it reads the address, e-mail and
    // phone.
    index_account(chain, account);
    chain.promo_locked[account.address] = std::move(account);
    return true;
  });
}

namespace chain_api {

namespace {

// Registrations pay from the treasury without any proof of a person, so they
// are bounded by a rate per client, a rate in all and a total number of accounts.
constexpr std::string_view kLimitedText = "Promotional registrations are limited — retry later";
constexpr std::string_view kClientLimitedText = "Promotional registrations from this client are limited — retry later";

// Refusals on these routes carry status 200, so a client has to look at the success field and not
// at the status code.
http::Response refused(const std::string& error) {
  json out = json::object();
  out["error"] = error;
  out["success"] = false;
  return json_response(200, out);
}

}  // namespace

}  // namespace chain_api

namespace chain_api {

namespace {

// Also forms the text that signatures cover, so its exact bytes matter: no spaces after commas,
// and non-ASCII characters left as UTF-8. A signer must produce the same form or the check fails.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Whole coins only: the division drops the fraction, so two and a half coins show as "2 zVn".
std::string coins_text(Amount units) { return ztypes::amount_to_text(units / ztypes::kUnitsPerCoin) + " zVn"; }

// Writes the account before the answer; on failure the caller's change is undone.
ztypes::Status store_account(zchain::Blockchain& chain, const zchain::PromoAccount& account) {
  // A chain without a store counts as success; the account then lives in memory only.
  if (!chain.store) return {};
  return chain.store->put(promo_account_key(account.address), promo_account_text(account));
}

}  // namespace

// Opens an account in three stages: take a place in the rate window, make a key pair, then check
// and pay inside a single call on the chain. The caller sends no address; it receives a new one
// together with its private key.
http::Response promo_register(const ApiRequest& request) {
  auto read = read_body_fields(request.http, "PromoRegisterReq", {{"source", FieldKind::OptionalString}});
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  // The lambda keeps the lock only for the count, not for the slower work below. The place is not
  // given back when a later step refuses. Ten clients with three registrations each fill the
  // thirty places of a minute.
  const GrantWindow::Verdict verdict = [&] {
    auto& tables = *request.state->promo;
    std::lock_guard lock(tables.mu);
    return tables.registrations.take(client_key(request.http.remote_address), std::chrono::steady_clock::now());
  }();
  if (verdict == GrantWindow::Verdict::ClientFull) return refused(std::string(kClientLimitedText));
  if (verdict == GrantWindow::Verdict::AllFull) {
    print_node_line(*request.state, std::string("⚠️  ") + std::string(kLimitedText) + " (rate)");
    return refused(std::string(kLimitedText));
  }
  auto pair = ztypes::generate_key_pair([](std::span<std::uint8_t> out) { return config::fill_random(out); });
  if (!pair) return refused("Key generation failed");
  ztypes::KeyTextForms forms = ztypes::key_text_forms(*pair);
  // The account is keyed by the normalised form, the same form the other promo routes look up.
  const std::string address = normalize_to_native_address(forms.native_address);
  std::optional<std::string> refusal;
  bool limited = false;
  // The checks, the payment and the new map entry share one call on the chain, so the count and
  // the treasury balance that were tested are the ones the payment meets.
  request.state->chain->with([&](zchain::Blockchain& chain) {
    if (chain.promo_locked.count(address)) {
      refusal = "Ce compte a déjà un bonus promotionnel";
      return;
    }
    if (zchain::balance_of(chain, zcore::kTreasuryAddress) < kBonus) {
      refusal = "Fonds promotionnels temporairement épuisés";
      return;
    }
    // Bounds the whole programme: at one coin each, 10,000 accounts draw at most 10,000 coins.
    // With 9,999 present one more is let in. The flag lets the node line be printed after the
    // chain call ends.
    if (chain.promo_locked.size() >= kMaxPromoAccounts) {
      refusal = std::string(kLimitedText);
      limited = true;
      return;
    }
    zchain::PromoAccount account;
    account.bonus_locked = kBonus;
    account.address = address;
    account.source = "qr_veltrum";
    account.created_at = chain.env.clock->now().seconds;
    // The record travels in the same batch as the credit, so the coin and the account are stored
    // together.
    zcore::WriteBatch records;
    if (chain.store) records.put(promo_account_key(address), promo_account_text(account));
    // Compared after the payment: only a changed height means a new block was sealed and that the
    // last block is the one to broadcast.
    const std::uint64_t height_before = chain.height;
    // The bonus goes on chain as a treasury credit, sealed and stored with the account.
    if (auto paid = zchain::faucet_credit(chain, address, kBonus, std::move(records)); !paid.ok()) {
      refusal = paid.error();
      return;
    }
    // Entered only after the payment succeeded, so a failed credit leaves no account behind.
    // index_account is not needed, as a new account has no e-mail or phone yet.
    chain.promo_locked[address] = std::move(account);
    if (chain.height != height_before) {
      const zblock::ZBlock& sealed = chain.blocks.back();
      queue_broadcast(*request.state, BroadcastItem{sealed, std::nullopt, sealed.index});
    }
    if (chain.env.log) chain.env.log->out("🎁 Compte promo créé: " + address.substr(0, 20) + " — 1 zVn verrouillé");
  });
  // Blocks are queued during the chain call and sent here, once it is over.
  flush_broadcasts(*request.state);
  if (refusal) {
    // A refused registration hands out no key, so its secret text is overwritten before the answer
    // is made.
    std::fill(forms.secret_key.begin(), forms.secret_key.end(), '\0');
    if (limited) print_node_line(*request.state, std::string("⚠️  ") + std::string(kLimitedText) + " (budget)");
    return refused(*refusal);
  }
  json out = json::object();
  out["address"] = address;
  out["bonus"] = "1 zVn";
  out["bonus_status"] = "locked";
  out["evm_address"] = forms.evm_address;
  out["message"] = "Compte créé ! 1 zVn verrouillé — complétez votre identité et achetez des zVn pour débloquer.";
  out["next_steps"] = json::array({"1. Enregistrez votre identité (nom, email, téléphone) — non modifiable",
                                   "2. Achetez des zVn (montant libre)",
                                   "3. Le bonus de 1 zVn sera déverrouillé automatiquement"});
  out["private_key"] = forms.secret_key;
  out["success"] = true;
  // The JSON object holds its own copy of the key, so that copy is overwritten separately below,
  // and only after json_response has written the answer from it.
  std::fill(forms.secret_key.begin(), forms.secret_key.end(), '\0');
  auto response = json_response(200, out);
  std::fill(out["private_key"].get_ref<std::string&>().begin(), out["private_key"].get_ref<std::string&>().end(), '\0');
  // The secret goes back once, in this answer; nothing on the way may keep it.
  response.set_header("Cache-Control", "no-store");
  return response;
}

// Sets name, e-mail and phone once for an account whose owner signed them. It also releases the
// bonus if the purchase was recorded earlier; otherwise promo_purchase does so later, so the two
// steps may come in either order.
http::Response promo_identity(const ApiRequest& request) {
  auto read = read_body_fields(request.http, "PromoIdentityReq", {{"address"}, {"full_name"}, {"email"}, {"phone"}});
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  const auto& record = std::get<BodyRecord>(read);
  // The field positions follow the order of the list given to read_body_fields.
  const std::string address = normalize_to_native_address(record.fields[0].get<std::string>());
  const std::string full_name_sent = record.fields[1].get<std::string>();
  const std::string email_sent = record.fields[2].get<std::string>();
  const std::string phone_sent = record.fields[3].get<std::string>();
  // The signature covers the normalised address and the other three texts exactly as sent.
  // Trimming comes after the check; an e-mail sent with a trailing space must be signed with that
  // space.
  const std::string message =
      "POST /api/promo/identity:" + compact(json::array({address, full_name_sent, email_sent, phone_sent}));
  if (!signature_confirms(message, record.signature, address)) return refused("Invalid signature");
  const std::string full_name(config::trim_unicode(full_name_sent));
  const std::string email(config::trim_unicode(email_sent));
  const std::string phone(config::trim_unicode(phone_sent));

  std::optional<std::string> refusal;
  bool released = false;
  request.state->chain->with([&](zchain::Blockchain& chain) {
    auto it = chain.promo_locked.find(address);
    if (it == chain.promo_locked.end()) {
      refusal = "Compte promotionnel introuvable";
      return;
    }
    // The identity can be set only once; this test is what makes a second request fail, even with
    // a valid signature.
    if (it->second.identity_verified) {
      refusal = "Identité déjà enregistrée — modification impossible";
      return;
    }
    // This and the tests below see the trimmed text, and lengths count bytes. A phone sent as six
    // spaces is empty by now and is refused.
    if (full_name.size() < 2) {
      refusal = "Nom complet requis (minimum 2 caractères)";
      return;
    }
    if (email.find('@') == std::string::npos || email.find('.') == std::string::npos) {
      refusal = "Email invalide";
      return;
    }
    if (phone.size() < 6) {
      refusal = "Numéro de téléphone invalide (minimum 6 chiffres)";
      return;
    }
    // An entry that already points to this same address is no conflict; only another account's
    // claim refuses the request.
    if (auto owner = chain.promo_emails.find(email); owner != chain.promo_emails.end() && owner->second != address) {
      refusal = "Cet email est déjà associé à un autre compte";
      return;
    }
    if (auto owner = chain.promo_phones.find(phone); owner != chain.promo_phones.end() && owner->second != address) {
      refusal = "Ce numéro de téléphone est déjà associé à un autre compte";
      return;
    }
    // All changes go into a copy. If the store refuses it, the account in memory and the two index
    // maps are still as they were.
    zchain::PromoAccount updated = it->second;
    updated.full_name = full_name;
    updated.email = email;
    updated.phone = phone;
    updated.identity_verified = true;
    if (updated.has_purchased) updated.bonus_locked = 0;
    if (auto stored = store_account(chain, updated); !stored.ok()) {
      refusal = "Failed to store promotional account: " + stored.error();
      return;
    }
    // The index and the released flag both read the copy, so they come before it is moved into the
    // map.
    index_account(chain, updated);
    released = updated.bonus_locked == 0 && updated.has_purchased;
    it->second = std::move(updated);
    if (chain.env.log) chain.env.log->out("🪪 Identité promo validée: " + address.substr(0, 20));
  });
  if (refusal) return refused(*refusal);
  json out = json::object();
  out["bonus_status"] = released ? "unlocked" : "locked — achat requis";
  out["identity_verified"] = true;
  out["message"] = "Identité enregistrée (non modifiable). Achetez des zVn pour débloquer votre bonus.";
  out["success"] = true;
  return json_response(200, out);
}

// Records a purchase once and releases the bonus if the identity is already known. Repeating the
// call is harmless: it changes nothing and reports the present state.
http::Response promo_purchase(const ApiRequest& request) {
  auto read = read_body_fields(request.http, "PromoPurchaseReq", {{"address"}});
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  const auto& record = std::get<BodyRecord>(read);
  const std::string address = normalize_to_native_address(record.fields[0].get<std::string>());
  // The route name is part of the signed text, so a signature made for the identity route does not
  // pass here.
  const std::string message = "POST /api/promo/purchase:" + compact(json::array({address}));
  if (!signature_confirms(message, record.signature, address)) return refused("Invalid signature");

  std::optional<std::string> refusal;
  bool released_now = false;
  bool locked_after = true;
  request.state->chain->with([&](zchain::Blockchain& chain) {
    auto it = chain.promo_locked.find(address);
    if (it == chain.promo_locked.end()) {
      refusal = "Compte promotionnel introuvable";
      return;
    }
    zchain::PromoAccount updated = it->second;
    if (!updated.has_purchased) {
      // A purchase shows as coins beyond the locked bonus; the request alone proves nothing.
      if (zchain::balance_of(chain, address) <= updated.bonus_locked) {
        refusal = "No purchase found for this account";
        return;
      }
      updated.has_purchased = true;
      // Keeps the amount for the log line, since the field it comes from is set to zero.
      Amount released = 0;
      if (updated.identity_verified) {
        released = updated.bonus_locked;
        updated.bonus_locked = 0;
        released_now = true;
      }
      // As in promo_identity, the copy is stored before it replaces the account in memory, so a
      // failed write leaves the purchase unrecorded and the caller can try again.
      if (auto stored = store_account(chain, updated); !stored.ok()) {
        refusal = "Failed to store promotional account: " + stored.error();
        return;
      }
      if (released_now && chain.env.log)
        chain.env.log->out(fmt::format("🔓 Bonus promo déverrouillé: {} — {} zVn disponibles", address.substr(0, 20),
                                       ztypes::amount_to_text(released / ztypes::kUnitsPerCoin)));
      it->second = std::move(updated);
    }
    // Read from the map entry, so it holds both for a purchase recorded just now and for an
    // earlier one.
    locked_after = it->second.bonus_locked != 0;
  });
  if (refusal) return refused(*refusal);
  json out = json::object();
  // Three outcomes: this call released the bonus, the bonus still waits for the identity, or it
  // was released earlier. Only the first sets bonus_unlocked to true, so that field reports an
  // event and bonus_status the state.
  if (released_now) {
    out["bonus_status"] = "unlocked — 1 zVn disponible";
    out["bonus_unlocked"] = true;
    out["message"] = "Bonus de 1 zVn déverrouillé ! Vous pouvez le retirer.";
  } else if (locked_after) {
    out["bonus_status"] = "locked — identité requise";
    out["bonus_unlocked"] = false;
    out["message"] = "Achat enregistré. Complétez votre identité pour débloquer le bonus.";
  } else {
    out["bonus_status"] = "unlocked";
    out["bonus_unlocked"] = false;
    out["message"] = "Achat déjà enregistré.";
  }
  out["success"] = true;
  return json_response(200, out);
}

// Needs no signature, so the answer must stay free of the name, e-mail and phone held in the
// account.
http::Response promo_status(const ApiRequest& request) {
  const std::string address = normalize_to_native_address(request.param("address"));
  // The return type is written out because the lambda returns either nullopt or a json object. The
  // answer is built in full inside the call, so no reference into the chain outlives it.
  std::optional<json> found = request.state->chain->with([&](const zchain::Blockchain& chain) -> std::optional<json> {
    auto it = chain.promo_locked.find(address);
    if (it == chain.promo_locked.end()) return std::nullopt;
    const zchain::PromoAccount& a = it->second;
    const Amount balance = zchain::balance_of(chain, address);
    json out = json::object();
    out["address"] = address;
    // The comparison keeps the subtraction from going below zero when the balance is under the
    // locked amount. With 2.5 coins held and one locked, 1.5 are available, shown as "1 zVn"
    // beside a total of "2 zVn".
    out["balance_available"] = coins_text(balance > a.bonus_locked ? balance - a.bonus_locked : 0);
    out["balance_total"] = coins_text(balance);
    out["bonus_locked"] = coins_text(a.bonus_locked);
    out["bonus_status"] = a.bonus_locked != 0 ? "locked" : "unlocked";
    out["created_at"] = a.created_at;
    out["found"] = true;
    out["has_purchased"] = a.has_purchased;
    out["identity_verified"] = a.identity_verified;
    out["source"] = a.source;
    json steps = json::object();
    steps["bonus"] = a.bonus_locked != 0 ? "🔒 Verrouillé" : "✅ Déverrouillé";
    steps["identity"] = a.identity_verified ? "✅ Complétée" : "❌ Requise";
    steps["purchase"] = a.has_purchased ? "✅ Effectué" : "❌ Requis";
    out["steps"] = std::move(steps);
    return out;
  });
  // An unknown address also answers 200; the found field tells the two cases apart.
  if (!found) {
    json out = json::object();
    out["error"] = "Compte promotionnel introuvable pour cette adresse";
    out["found"] = false;
    return json_response(200, out);
  }
  return json_response(200, *found);
}

}  // namespace chain_api

}  // namespace zapi
