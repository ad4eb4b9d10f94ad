// The promotional routes: the registration link as a scannable QR image, and
// the bonus flow (register, identity, purchase, status). The bonus coin is a
// treasury credit sealed on chain; the account records are stored with it or
// before each answer. Personal data (e-mail, phone, name) is never printed
// and never answered: status shows only the steps.
#include <cmath>
#include <memory>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <qrencode.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/env.hpp"
#include "util/mutex.hpp"
#include "util/random.hpp"
#include "zapi/rest/address_normaliser.hpp"
#include "zapi/rest/body_fields.hpp"
#include "zapi/common/client_limits.hpp"
#include "zapi/rest/promo_routes.hpp"
#include "node/write_path.hpp"
#include "zapi/rpc/gov_methods.hpp"
#include "zapi/rest/promo_state.hpp"
#include "zcore/zchain/promo.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/zsign.hpp"

namespace zapi::chain_api {

namespace {

constexpr int kModule = 4;
constexpr int kMargin = 16;  // four modules: the quiet zone readers need

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::string promo_link(const node::NodeSettings& node) {
  std::string base;
  if (node.public_url)
    base = *node.public_url;
  else
    base = "http://localhost:" + node.port.value_or("8080");
  return base + "/api/promo/register?source=qr";
}

std::optional<std::string> promo_qr_svg(const std::string& link) {
  // Level H: the badge in the centre hides some modules, which the error
  // correction restores.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(link.size()),
                                                         reinterpret_cast<const unsigned char*>(link.data()), 0,
                                                         QR_ECLEVEL_H));
  if (!code) return std::nullopt;
  const int width = code->width;
  const int size = kModule * width + 2 * kMargin;
  const int centre = size / 2;
  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {0} {0}" width="{0}" height="{0}"><rect width="{0}" height="{0}" fill="white"/>)",
      size);
  for (int row = 0; row < width; ++row)
    for (int column = 0; column < width; ++column)
      if (code->data[row * width + column] & 1)
        fmt::format_to(std::back_inserter(svg), R"(<rect x="{}" y="{}" width="4" height="4" fill="black"/>)",
                       kMargin + kModule * column, kMargin + kModule * row);
  fmt::format_to(std::back_inserter(svg),
                 R"(<circle cx="{0}" cy="{0}" r="12" fill="#00C853"/><text x="{0}" y="{0}" text-anchor="middle" )"
                 R"(dominant-baseline="central" font-size="12" font-weight="bold" fill="white">zVn</text></svg>)",
                 centre);
  return svg;
}

http::Response promo_qr_image(const ApiRequest& request) {
  auto svg = promo_qr_svg(promo_link(request.state->node));
  if (!svg) return text_response(500, "QR generation failed");
  http::Response response;
  response.status = 200;
  response.set_header("Content-Type", "image/svg+xml");
  response.set_header("Cache-Control", "public, max-age=86400");
  response.body = std::move(*svg);
  return response;
}

}  // namespace zapi::chain_api

namespace zapi::chain_api {

namespace {

using nlohmann::json;
using ztypes::Amount;

// Registrations pay from the treasury without any proof of a person, so they
// are bounded by a rate per client, a rate in all and (in the chain) a total
// number of accounts.
constexpr std::string_view kLimitedText = zchain::kPromoLimitedText;
constexpr std::string_view kClientLimitedText = "Promotional registrations from this client are limited — retry later";

http::Response refused(const std::string& error) {
  json out = json::object();
  out["error"] = error;
  out["success"] = false;
  return json_response(200, out);
}

std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string coins_text(Amount units) { return ztypes::amount_to_text(units / ztypes::kUnitsPerCoin) + " zVn"; }

}  // namespace

namespace {

json created_answer(const std::string& address, const std::string& evm_address) {
  json out = json::object();
  out["address"] = address;
  out["bonus"] = "1 zVn";
  out["bonus_status"] = "locked";
  out["evm_address"] = evm_address;
  out["message"] = "Compte créé ! 1 zVn verrouillé — complétez votre identité et achetez des zVn pour débloquer.";
  out["next_steps"] = json::array({"1. Enregistrez votre identité (nom, email, téléphone) — non modifiable",
                                   "2. Achetez des zVn (montant libre)",
                                   "3. Le bonus de 1 zVn sera déverrouillé automatiquement"});
  out["success"] = true;
  return out;
}

// A place among the registrations of the minute: whom it was counted to and
// when, so that a registration which made no account gives it back.
struct RegistrationPlace {
  std::string client;
  std::chrono::steady_clock::time_point at;
};

// Takes a place among the registrations of the minute, or the refusal.
std::variant<RegistrationPlace, http::Response> take_registration_place(const ApiRequest& request) {
  RegistrationPlace place{client_key(request.http.remote_address), std::chrono::steady_clock::now()};
  const GrantWindow::Verdict verdict = [&] {
    auto& tables = *request.state->promo;
    util::MutexLock lock(tables.mu);
    return tables.registrations.take(place.client, place.at);
  }();
  if (verdict == GrantWindow::Verdict::ClientFull) return refused(std::string(kClientLimitedText));
  if (verdict == GrantWindow::Verdict::AllFull) {
    // A client under its own bound is refused as often as it asks.
    if (ztypes::LogSink* log = with_chain(*request.state, [](const zchain::Blockchain& chain) { return chain.books.env.log; }))
      client_line(*request.state, *log, request.http.remote_address, false,
                  std::string("⚠️  ") + std::string(kLimitedText) + " (rate)");
    return refused(std::string(kLimitedText));
  }
  return place;
}

// A registration that made no account (refused by the chain or the store,
// or failed on our side) gives its place back.
void give_back_place(const ApiRequest& request, const RegistrationPlace& place) {
  auto& tables = *request.state->promo;
  util::MutexLock lock(tables.mu);
  tables.registrations.give_back(place.client, place.at);
}

// The refusal of a programme that takes no account now (full, or its
// treasury short), which any client may meet at any rate: its line is held
// to the client's share.
http::Response programme_closed(const ApiRequest& request, ztypes::LogSink* log, const std::string& error) {
  if (log)
    client_line(*request.state, *log, request.http.remote_address, false,
                std::string("⚠️  ") + std::string(kLimitedText) + " (budget)");
  return refused(error);
}

// Checked before a place is taken, a key drawn or the chain taken to change
// it: every registration meets this refusal until the programme can pay again.
std::optional<http::Response> refused_while_closed(const ApiRequest& request) {
  struct Seen {
    ztypes::Status open;
    ztypes::LogSink* log;
  };
  const Seen seen = with_chain(*request.state, [](const zchain::Blockchain& chain) {
    return Seen{zchain::promo_registrations_open(chain), chain.books.env.log};
  });
  if (seen.open.ok()) return std::nullopt;
  return programme_closed(request, seen.log, seen.open.error());
}

std::optional<http::Response> open_account(const ApiRequest& request, const std::string& address,
                                           const RegistrationPlace& place) {
  const auto opened = seal_and_announce(*request.state, node::SealedWith::BlockOnly, [&](zchain::Blockchain& chain) {
    return zchain::open_promo_account(chain, address, "qr_veltrum");
  });
  if (opened.ok()) return std::nullopt;
  // Closed since the check: the next request of this client meets it too, so
  // the place stays taken.
  if (opened.code() == ztypes::ErrorCode::PromoLimited) {
    ztypes::LogSink* log = with_chain(*request.state, [](const zchain::Blockchain& chain) { return chain.books.env.log; });
    return programme_closed(request, log, opened.error());
  }
  give_back_place(request, place);
  return refused(opened.error());
}

// A registration signed by the key of the address it names: the client made
// its key, no secret travels, and the same signed body sent again (a retry
// after a lost answer) finds the account made and changes nothing.
http::Response promo_register_signed(const ApiRequest& request, const BodyRecord& record) {
  const std::string named = body_string_member(request.http, "address");
  if (named.empty()) return refused("Missing address");
  std::string address = normalize_to_native_address(named);
  if (!is_native_address(address)) return refused("Invalid address");
  // One account per key, whichever letter case names it.
  std::transform(address.begin() + 4, address.end(), address.begin() + 4,
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string message = "POST /api/promo/register:" + compact(json::array({address}));
  if (!signature_confirms(message, record.signature, address)) return refused("Invalid signature");
  // A retry takes no place among the registrations of the minute.
  const bool held = with_chain(*request.state, [&](const zchain::Blockchain& chain) {
    return chain.promo.promo_locked.contains(address);
  });
  if (held) return refused("Ce compte a déjà un bonus promotionnel");
  if (auto closed = refused_while_closed(request)) return std::move(*closed);
  auto taken = take_registration_place(request);
  if (auto* refusal = std::get_if<http::Response>(&taken)) return std::move(*refusal);
  if (auto refusal = open_account(request, address, std::get<RegistrationPlace>(taken))) return std::move(*refusal);
  return json_response(200, created_answer(address, "0x" + address.substr(4)));
}

}  // namespace

http::Response promo_register(const ApiRequest& request) {
  auto read = read_body_fields(request.http, "PromoRegisterReq", {{"source", FieldKind::OptionalString}});
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  const auto& record = std::get<BodyRecord>(read);
  if (!record.signature.empty()) return promo_register_signed(request, record);
  if (auto closed = refused_while_closed(request)) return std::move(*closed);
  auto taken = take_registration_place(request);
  if (auto* refusal = std::get_if<http::Response>(&taken)) return std::move(*refusal);
  const auto& place = std::get<RegistrationPlace>(taken);
  auto pair = ztypes::generate_key_pair([](std::span<std::uint8_t> out) { return util::fill_random(out); });
  if (!pair) {
    give_back_place(request, place);
    return refused("Key generation failed");
  }
  ztypes::KeyTextForms forms = ztypes::key_text_forms(*pair);
  const std::string address = normalize_to_native_address(forms.native_address);
  if (auto refusal = open_account(request, address, place)) {
    std::fill(forms.secret_key.begin(), forms.secret_key.end(), '\0');
    return std::move(*refusal);
  }
  json out = created_answer(address, forms.evm_address);
  out["private_key"] = forms.secret_key;
  std::fill(forms.secret_key.begin(), forms.secret_key.end(), '\0');
  auto response = json_response(200, out);
  std::fill(out["private_key"].get_ref<std::string&>().begin(), out["private_key"].get_ref<std::string&>().end(), '\0');
  // The secret goes back once, in this answer; nothing on the way may keep it.
  response.set_header("Cache-Control", "no-store");
  return response;
}

http::Response promo_identity(const ApiRequest& request) {
  auto read = read_body_fields(request.http, "PromoIdentityReq", {{"address"}, {"full_name"}, {"email"}, {"phone"}});
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  const auto& record = std::get<BodyRecord>(read);
  const std::string address = normalize_to_native_address(record.fields[0].get<std::string>());
  const std::string full_name_sent = record.fields[1].get<std::string>();
  const std::string email_sent = record.fields[2].get<std::string>();
  const std::string phone_sent = record.fields[3].get<std::string>();
  const std::string message =
      "POST /api/promo/identity:" + compact(json::array({address, full_name_sent, email_sent, phone_sent}));
  if (!signature_confirms(message, record.signature, address)) return refused("Invalid signature");
  std::string full_name(config::trim_unicode(full_name_sent));
  std::string email(config::trim_unicode(email_sent));
  std::string phone(config::trim_unicode(phone_sent));

  const auto recorded = node::change_chain(*request.state, [&](zchain::Blockchain& chain) {
    return zchain::record_promo_identity(chain, address, std::move(full_name), std::move(email), std::move(phone));
  });
  if (!recorded.ok()) return refused(recorded.error());
  const bool released = *recorded;
  json out = json::object();
  out["bonus_status"] = released ? "unlocked" : "locked — achat requis";
  out["identity_verified"] = true;
  out["message"] = "Identité enregistrée (non modifiable). Achetez des zVn pour débloquer votre bonus.";
  out["success"] = true;
  return json_response(200, out);
}

http::Response promo_purchase(const ApiRequest& request) {
  auto read = read_body_fields(request.http, "PromoPurchaseReq", {{"address"}});
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  const auto& record = std::get<BodyRecord>(read);
  const std::string address = normalize_to_native_address(record.fields[0].get<std::string>());
  const std::string message = "POST /api/promo/purchase:" + compact(json::array({address}));
  if (!signature_confirms(message, record.signature, address)) return refused("Invalid signature");

  const auto purchase =
      node::change_chain(*request.state, [&](zchain::Blockchain& chain) { return zchain::record_promo_purchase(chain, address); });
  if (!purchase.ok()) return refused(purchase.error());
  const bool released_now = purchase->released_now;
  const bool locked_after = purchase->locked_after;
  json out = json::object();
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

http::Response promo_status(const ApiRequest& request) {
  const std::string address = normalize_to_native_address(request.param("address"));
  std::optional<json> found = with_chain(*request.state, [&](const zchain::Blockchain& chain) -> std::optional<json> {
    auto it = chain.promo.promo_locked.find(address);
    if (it == chain.promo.promo_locked.end()) return std::nullopt;
    const zchain::PromoAccount& a = it->second;
    const Amount balance = zchain::balance_of(chain, address);
    json out = json::object();
    out["address"] = address;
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
  if (!found) {
    json out = json::object();
    out["error"] = "Compte promotionnel introuvable pour cette adresse";
    out["found"] = false;
    return json_response(200, out);
  }
  return json_response(200, *found);
}

}  // namespace zapi::chain_api
