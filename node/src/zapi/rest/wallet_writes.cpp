// The "/api" routes that create keys or move coins and stake: account
// creation and import, transfers, payments, stakes and paid registration.
// Signatures are checked before the chain lock; the chain operation checks,
// applies and stores the change with its record in one batch; blocks reach
// peers after the lock is released. No body, key or signature is logged.
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "util/random.hpp"
#include "zapi/rest/address_normaliser.hpp"
#include "zapi/rest/chain_api_routes.hpp"
#include "node/write_path.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rest/bodies.hpp"
#include "zapi/rest/rest_common.hpp"
#include "node/read_indexes.hpp"
#include "zcore/zbridge/bridge_rules.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace zapi::chain_api {

namespace {

using rest::json;
using rest::refusal;

// How long a payment the node signs stays the same transfer when asked again.
constexpr std::int64_t kPaymentRetryWindowSeconds = 600;

// Secrets leave memory as soon as the answer no longer needs them.
void wipe(void* data, std::size_t size) {
  // Volatile writes have to be carried out, whereas a plain clear of memory about to be freed may
  // be dropped as a dead store. A size of zero writes nothing.
  auto* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

struct SecretGuard {
  // A reference to the caller's key, not a copy, so the key must outlive the guard. Declared after
  // the key, the guard is destroyed first and wipes it on whichever return is taken.
  ztypes::SecretKey32& secret;
  ~SecretGuard() { wipe(secret.data(), secret.size()); }
};

ztypes::Status os_random(std::span<std::uint8_t> out) { return util::fill_random(out); }

// Null means `refused` now holds the answer to return. Otherwise the pointer reaches into `read`,
// so the caller must keep `read` alive while it uses the body.
template <class T>
const T* body_or_refusal(const rest::BodyRead<T>& read, zapi::http::Response& refused) {
  if (const auto* refusal_read = std::get_if<BodyRefusal>(&read)) {
    refused = refusal_response(*refusal_read);
    return nullptr;
  }
  return &std::get<T>(read);
}

// The import rule for a secret key text: an optional "zSec", then 64 hex
// digits of a valid scalar. The refusal never repeats the text.
enum class KeyFault { None, Hex, Length, Scalar };

// Tests hex, then length, then scalar, and the first failure decides the answer; `pair` is written
// only on None. For example, "zSec" and 64 digits leave 32 bytes, which go on to the scalar test,
// while 62 digits give 31 bytes and Length.
KeyFault read_secret(std::string_view text, ztypes::KeyPair& pair) {
  if (text.size() >= 4 && text.starts_with("zSec")) text.remove_prefix(4);
  auto bytes = ztypes::hex_decode(text);
  if (!bytes) return KeyFault::Hex;
  if (bytes->size() != 32) {
    wipe(bytes->data(), bytes->size());
    return KeyFault::Length;
  }
  ztypes::SecretKey32 secret{};
  std::memcpy(secret.data(), bytes->data(), 32);
  wipe(bytes->data(), bytes->size());
  // From here the scalar failure and the success both wipe this local key. On success `pair` holds
  // its own copy, which the caller has to guard.
  SecretGuard guard{secret};
  auto made = ztypes::key_pair_from_secret(secret);
  if (!made) return KeyFault::Scalar;
  pair = *made;
  return KeyFault::None;
}

// The default serves Scalar, and None would get the same text, so ask for a text only once a fault
// is known.
std::string key_fault_text(KeyFault fault) {
  switch (fault) {
    case KeyFault::Hex: return "Invalid private key hex";
    case KeyFault::Length: return "Invalid private key length";
    default: return R"(Secp256k1Error("signature error"))";
  }
}

struct Sealed {
  std::string block_hash;
  std::uint64_t block_index = 0;
};

// Last step of both transfer routes. The callback moves the transfer away, so `read_guard_ahead`
// has to see it first, and a caller that needs the id must take it before calling.
ztypes::Result<Sealed> seal_transfer(node::AppState& state, zchain::VerifiedTransfer transfer) {
  node::read_guard_ahead(state, transfer);
  return seal_and_announce(state, node::SealedWith::Transfer, [&](zchain::Blockchain& chain) -> ztypes::Result<Sealed> {
    auto block_hash = zchain::submit_transfer(chain, std::move(transfer));
    if (!block_hash) return ztypes::err(block_hash.error());
    // Read in the same chain operation as the submit, so the index belongs to the block just
    // sealed and not to a later one.
    return Sealed{*block_hash, zchain::tip_block_index(chain)};
  });
}

// Builds the unsigned transfer. Signing bytes are taken from this result, so a client has to sign
// the native addresses and the amount in units, not the text it put in the body. The fee is worked
// out from the amount in units, which must therefore be set first.
ztx::ZTx transfer_of(const std::string& from, const std::string& to, double coins) {
  ztx::ZTx tx;
  tx.sender = normalize_to_native_address(from);
  tx.receiver = normalize_to_native_address(to);
  tx.amount = rest::units_of_coins(coins);
  tx.fee = rest::transfer_fee(tx.amount);
  tx.nonce = 0;
  return tx;
}

}  // namespace

// The body is read just to refuse a malformed one. The new pair goes into the answer and not into
// the node's state, so the caller has to keep the key from this answer.
zapi::http::Response rest_create_account(const ApiRequest& request) {
  zapi::http::Response refused;
  const auto read = rest::read_body<rest::CreateAccountReq>(request.http);
  if (!body_or_refusal(read, refused)) return refused;
  auto pair = ztypes::generate_key_pair(os_random);
  if (!pair) return refusal("Random source unavailable");
  SecretGuard guard{pair->secret};
  auto forms = ztypes::key_text_forms(*pair);
  auto answer = rest::private_answer(json{{"address", forms.native_address},
                                          {"evm_address", forms.evm_address},
                                          {"private_key", forms.secret_key},
                                          {"success", true}});
  // Must follow the building of the answer, which reads this text. The guard covers the binary
  // key, not this text form.
  wipe(forms.secret_key.data(), forms.secret_key.size());
  return answer;
}

zapi::http::Response rest_import_account(const ApiRequest& request) {
  zapi::http::Response refused;
  auto read = rest::read_body<rest::ImportAccountReq>(request.http);
  auto* body = body_or_refusal(read, refused);
  if (!body) return refused;
  ztypes::KeyPair pair{};
  const KeyFault fault = read_secret(body->privateKey, pair);
  // `body` points to const, so the same string is reached through `read`, which has to stay
  // non-const. Wiping before the fault is tested clears good and bad keys alike.
  auto& key_text = std::get<rest::ImportAccountReq>(read).privateKey;
  wipe(key_text.data(), key_text.size());
  if (fault != KeyFault::None) return rest::private_answer(json{{"error", key_fault_text(fault)}, {"success", false}});
  SecretGuard guard{pair.secret};
  auto forms = ztypes::key_text_forms(pair);
  // The text forms include the secret, which an import does not send back, so it is cleared before
  // the answer is built.
  wipe(forms.secret_key.data(), forms.secret_key.size());
  return rest::private_answer(
      json{{"address", forms.native_address}, {"evm_address", forms.evm_address}, {"success", true}});
}

zapi::http::Response rest_list_accounts(const ApiRequest&) {
  // The node keeps no accounts.
  return json_response(200, json{{"accounts", json::array()}});
}

zapi::http::Response rest_send_transaction(const ApiRequest& request) {
  zapi::http::Response refused;
  const auto read = rest::read_body<rest::SendTxReq>(request.http);
  const auto* body = body_or_refusal(read, refused);
  if (!body) return refused;
  ztx::ZTx tx = transfer_of(body->from, body->to, body->amount);
  const std::string signature = body->signature.value_or("");
  // The signature is checked over the rebuilt transfer. An error means the check could not be
  // made, false that it was made and did not match; either one stops the request.
  auto verdict = ztypes::verify_signature(ztx::signing_bytes(tx), signature, tx.sender);
  if (!verdict) return refusal(verdict.error().text());
  if (!*verdict) return refusal("Signature verification failed");
  tx.signature = signature;
  // Marks the signature as already checked, so this must stay below the check above.
  auto transfer = zchain::preauthenticated_transfer(std::move(tx));
  const std::string id = transfer.id();
  auto sealed = seal_transfer(*request.state, std::move(transfer));
  if (!sealed) return refusal(sealed.error());
  return json_response(200, json{{"block_hash", sealed->block_hash},
                                 {"block_height", sealed->block_index},
                                 {"success", true},
                                 {"transaction_id", id}});
}

// Here the node signs, with the key from the body. The key must belong to the sender, the previous
// time window is searched for the same payment, and then the transfer signed for the current
// window is sealed.
zapi::http::Response rest_payments_send(const ApiRequest& request) {
  zapi::http::Response refused;
  auto read = rest::read_body<rest::CrossBorderPaymentReq>(request.http);
  if (!body_or_refusal(read, refused)) return refused;
  auto& body = std::get<rest::CrossBorderPaymentReq>(read);
  const auto native = [](const std::string& code) { return code.empty() || code == "ZANVO"; };
  // An absent key takes this branch too, whatever the currencies are, and gets the coming-soon
  // answer instead of a refusal.
  if (!native(body.from_currency) || !native(body.to_currency) || body.private_key.empty()) {
    wipe(body.private_key.data(), body.private_key.size());
    return json_response(
        200, json{{"amount", body.amount},
                  {"coming_soon", true},
                  {"from_currency", body.from_currency.empty() ? std::string("ZANVO") : body.from_currency},
                  {"message",
                   "Cross-border fiat conversion is coming soon. Direct ZANVO-to-ZANVO transfers are available now."},
                  {"status", "coming_soon"},
                  {"to_currency", body.to_currency.empty() ? std::string("ZANVO") : body.to_currency}});
  }
  ztx::ZTx tx = transfer_of(body.from_address, body.to_address, body.amount);
  ztypes::KeyPair pair{};
  const KeyFault fault = read_secret(body.private_key, pair);
  wipe(body.private_key.data(), body.private_key.size());
  // Set before the fault is tested: after a fault the secret still holds its zero start value, so
  // wiping it does no harm.
  SecretGuard guard{pair.secret};
  if (fault != KeyFault::None) return refusal("Invalid secret key format");
  // Compares native forms, so `from_address` may come in another form that the normaliser turns
  // into the same address.
  if (ztypes::native_address_text(ztypes::public_key_to_address(pair.public_key)) != tx.sender)
    return refusal("Private key does not match from_address");
  // A payment signs the same within a ten-minute window of the wall clock, so
  // a retry (after an answer of unknown outcome, or a restart) is the same
  // transfer, refused as already processed instead of paid twice; one signed
  // in the window before counts too. Later, the same payment is a new one.
  const ztx::Bytes payment = ztx::signing_bytes(tx);
  // Integer division numbers the windows: seconds 1,200,000,000 to 1,200,000,599 give 2,000,000,
  // and the next second gives 2,000,001.
  const std::int64_t window = with_chain(*request.state, [](const zchain::Blockchain& chain) {
    return chain.books.env.clock->now().seconds / kPaymentRetryWindowSeconds;
  });
  const auto sign_in = [&](std::int64_t w) {
    // The seed is the payment followed by the window as eight bytes, lowest first, so 2,000,000
    // adds 80 84 1e and five zero bytes. A change in either part changes the seed; the same key,
    // payment and window must give the same signature, or a retry would get a new id.
    std::vector<std::uint8_t> seed(payment);
    for (int i = 0; i < 8; ++i) seed.push_back(std::uint8_t(std::uint64_t(w) >> (8 * i)));
    return ztypes::sign_message(payment, pair.secret, ztypes::sha256(seed));
  };
  // A payment made at second 1,200,000,590 and retried at 1,200,000,610 falls in two windows;
  // signing for the earlier one finds it. Repeats are thus caught for at least 600 seconds and for
  // less than 1,200.
  auto earlier = sign_in(window - 1);
  if (!earlier) return refusal(earlier.error().text());
  ztx::ZTx earlier_tx = tx;
  earlier_tx.signature = *earlier;
  auto paid_before = node::change_chain(*request.state, [&](zchain::Blockchain& chain) {
    return zchain::transaction_processed(chain, ztx::hash_tx(earlier_tx));
  });
  // A failed lookup also ends the request, since going on could pay twice.
  if (!paid_before) return refusal(paid_before.error());
  if (*paid_before) return refusal("Transaction already processed");
  // A repeat within the current window gets the same signature and id as the first payment, and is
  // left for the submit to refuse.
  auto signature = sign_in(window);
  if (!signature) return refusal(signature.error().text());
  tx.signature = *signature;
  auto transfer = zchain::preauthenticated_transfer(std::move(tx));
  const std::string id = transfer.id();
  auto sealed = seal_transfer(*request.state, std::move(transfer));
  if (!sealed) return refusal(sealed.error());
  return rest::private_answer(json{{"amount", body.amount},
                                   {"block_hash", sealed->block_hash},
                                   {"currency", "ZANVO"},
                                   {"from", body.from_address},
                                   {"success", true},
                                   {"to", body.to_address},
                                   {"tx_hash", id},
                                   {"type", "native_transfer"}});
}

zapi::http::Response rest_stake(const ApiRequest& request) {
  zapi::http::Response refused;
  const auto read = rest::read_body<rest::StakeReq>(request.http);
  const auto* body = body_or_refusal(read, refused);
  if (!body) return refused;
  const std::string address = normalize_to_native_address(body->address);
  const rest::Amount units = rest::units_of_coins(body->amount);
  // The client must sign exactly this text, with the native address and the amount as the codec
  // prints it. The amount is the stake wanted afterwards, not the difference from the present one.
  const std::string text = fmt::format("stake:{}:{}", address, ztypes::amount_to_text(units));
  const std::string signature = body->signature.value_or("");
  auto verdict = ztypes::verify_signature(text, signature, address);
  if (!verdict) return refusal(verdict.error().text());
  if (!*verdict) return refusal("Signature verification failed");
  // A raise is paid from the balance, a cut given back to it, with its record
  // and the signature's guard key in one batch: a signed body works once.
  const std::string guard = zbridge::signature_guard(text, signature).value_or("");
  auto staked = node::change_chain(*request.state,
                                   [&](zchain::Blockchain& chain) { return zchain::change_stake(chain, guard, address, units); });
  if (!staked) return refusal(staked.error());
  return json_response(200, json{{"address", address}, {"amount", ztypes::amount_to_text(units)}, {"success", true}});
}

zapi::http::Response rest_unstake(const ApiRequest& request) {
  zapi::http::Response refused;
  const auto read = rest::read_body<rest::StakeReq>(request.http);
  const auto* body = body_or_refusal(read, refused);
  if (!body) return refused;
  return json_response(200,
                       json{{"address", body->address}, {"message", "Unstake request queued"}, {"success", true}});
}

// Reads the body for the address it echoes and leaves the chain alone, so its route is a plain
// POST and not a write.
zapi::http::Response rest_claim_rewards(const ApiRequest& request) {
  zapi::http::Response refused;
  const auto read = rest::read_body<rest::ClaimRewardsReq>(request.http);
  const auto* body = body_or_refusal(read, refused);
  if (!body) return refused;
  return json_response(200, json{{"address", body->address},
                                 {"message", "Rewards are distributed automatically per block"},
                                 {"success", true}});
}

zapi::http::Response rest_register_validator(const ApiRequest& request) {
  zapi::http::Response refused;
  const auto read = rest::read_body<rest::RegisterValidatorPaidReq>(request.http);
  const auto* body = body_or_refusal(read, refused);
  if (!body) return refused;
  // The callback returns a finished answer instead of a result, so the refusal and the success are
  // both built while the chain is held.
  return node::change_chain(*request.state, [&](zchain::Blockchain& chain) {
    // Under one lock, so the fee answered is the fee charged.
    const zchain::EnrolmentFee fee = zchain::enrolment_fee(chain);
    auto stake = zchain::enroll_paid_validator(chain, body->address, body->signature);
    if (!stake) return refusal(stake.error());
    return json_response(
        200, json{{"address", body->address},
                  {"initial_stake_zanvo", rest::integer_coins(*stake)},
                  {"message", "Validateur enregistré avec succès. Revenus mensuels activés le 1er de chaque mois."},
                  {"monthly_rewards", "enabled"},
                  {"price_at_registration", fee.price_text},
                  {"registration_fee_eur", "10000"},
                  {"registration_fee_zanvo", rest::integer_coins(fee.fee)},
                  {"success", true}});
  });
}

}  // namespace zapi::chain_api
