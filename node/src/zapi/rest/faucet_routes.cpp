// The faucet's HTTP entrances: the root routes (French texts, HTTP statuses)
// and the "/api" routes (always 200), both over the shared faucet.
#include "zapi/rest/faucet_routes.hpp"

#include <fmt/format.h>

#include "zapi/rest/body_fields.hpp"
#include "zapi/common/client_limits.hpp"
#include "zapi/rest/faucet.hpp"
#include "zapi/rest/governance_routes.hpp"
#include "zapi/rpc/params.hpp"
#include "ztypes/amount_codec.hpp"

namespace zapi {

namespace {

using nlohmann::json;

// Refusals of the root routes carry their text in `message`, where the "/api" handler below uses
// `error`; the status code tells the kinds apart.
http::Response root_refusal(int status, const std::string& message) {
  json out = json::object();
  out["message"] = message;
  out["success"] = false;
  return json_response(status, out);
}

}  // namespace

http::Response rest_faucet(const ApiRequest& request) {
  auto read = read_any_json(request.http);
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  // Only the amount is given, so `normalise` and `wait_for_chain` stay false: a "0x" address is
  // not converted first, and a chain lock not obtained within the faucet's 250 ms patience ends as
  // Busy.
  FaucetRequest faucet{ztypes::Amount{10} * ztypes::kUnitsPerCoin};
  faucet.client = client_key(request.http.remote_address);
  const FaucetResult r = run_faucet(*request.state, std::get<json>(read), faucet);
  // When run_faucet returns Busy or CreditFailed it has already given the grant back, so the
  // failed attempt does not start a cooldown or use up an hourly place.
  switch (r.outcome) {
    case FaucetOutcome::Disabled: return root_refusal(403, "Faucet disabled on mainnet. Use testnet for free tokens.");
    case FaucetOutcome::MissingAddress: return root_refusal(400, "Missing address field");
    case FaucetOutcome::BadFormat:
      return root_refusal(400, "Format d'adresse invalide. Doit commencer par 'zPub' suivi de 40 caractères hex.");
    case FaucetOutcome::Cooldown:
      // Both numbers are rounded down: 82,700 seconds left give 82,700 / 3600 = 22 hours, then
      // 3,500 / 60 = 58 minutes. Under a minute left reads 0h0min.
      return root_refusal(429, fmt::format("⏳ Faucet déjà utilisé — réessayez dans {}h{}min.", r.hours, r.minutes));
    case FaucetOutcome::ClientLimit: return root_refusal(429, std::string(kFaucetClientLimitText));
    case FaucetOutcome::AllBusy: return root_refusal(429, "Faucet busy — retry later");
    case FaucetOutcome::TableFull: return root_refusal(500, "Faucet busy — retry later");
    case FaucetOutcome::Busy: return root_refusal(500, "Chaîne occupée — réessayez dans quelques secondes.");
    case FaucetOutcome::CreditFailed: return root_refusal(500, "❌ Erreur faucet : " + r.error);
    case FaucetOutcome::Granted: break;
  }
  json out = json::object();
  // Fixed text, not derived from `faucet.amount`: a change to the 10 coins above must be repeated
  // here and in the message.
  out["amount"] = "10.0";
  out["currency"] = "ZVN";
  // The cut at 12 keeps the four-character prefix and eight hex digits. The double serves only the
  // four-decimal display; `new_balance_zvni` is made from the undivided amount.
  out["message"] = fmt::format("✅ 10 ZVN envoyés à {}. Nouveau solde : {:.4f} ZVN", r.address.substr(0, 12),
                               static_cast<double>(r.new_balance) / 1e18);
  out["new_balance_zvni"] = ztypes::amount_to_text(r.new_balance);
  out["success"] = true;
  return json_response(200, out);
}

namespace chain_api {

http::Response api_faucet(const ApiRequest& request) {
  auto read = read_body_fields(request.http, "FaucetReq", {{"address"}});
  if (auto* refusal = std::get_if<BodyRefusal>(&read)) return refusal_response(*refusal);
  const auto& record = std::get<BodyRecord>(read);
  // Positional: amount, normalise, wait_for_chain, client. The two flags are neighbours of one
  // type, so reordering them in FaucetRequest would still compile and swap their meaning. Because
  // this route waits for the chain, run_faucet does not answer Busy here.
  FaucetRequest faucet{ztypes::Amount{100} * ztypes::kUnitsPerCoin, true, true,
                       client_key(request.http.remote_address)};
  const FaucetResult r = run_faucet(*request.state, json{{"address", record.fields[0]}}, faucet);
  auto refused = [](const std::string& error) {
    json out = json::object();
    out["error"] = error;
    out["success"] = false;
    return json_response(200, out);
  };
  switch (r.outcome) {
    case FaucetOutcome::Disabled: return refused("Faucet disabled on mainnet. Use testnet for free tokens.");
    case FaucetOutcome::MissingAddress: return refused("Missing address parameter");
    case FaucetOutcome::BadFormat:
      return refused("Invalid address format. Must start with 'zPub' followed by 40 hex chars.");
    case FaucetOutcome::Cooldown: return refused(fmt::format("Faucet cooldown — retry in {}h{}min.", r.hours, r.minutes));
    case FaucetOutcome::ClientLimit: return refused(std::string(kFaucetClientLimitText));
    case FaucetOutcome::AllBusy:
    case FaucetOutcome::TableFull: return refused("Faucet busy — retry later");
    case FaucetOutcome::Busy: return refused("Chain busy — retry later");
    case FaucetOutcome::CreditFailed: return refused(r.error);
    case FaucetOutcome::Granted: break;
  }
  json out = json::object();
  // The account in its folded native form, which can differ from the text sent.
  out["address"] = r.address;
  // Tied by hand to the `Amount{100}` above.
  out["amount"] = "100";
  out["message"] = "100 ZANVO credited (testnet)";
  out["success"] = true;
  return json_response(200, out);
}

}  // namespace chain_api

}  // namespace zapi
