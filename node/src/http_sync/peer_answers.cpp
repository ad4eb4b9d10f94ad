/*
 * Builds the JSON-RPC requests sent to a sync peer and reads the answers. A fetch function posts
 * the request and hands the body to a read function; there read_envelope checks the outer object
 * and calls a reader for the result as soon as it meets that key. A full block takes two steps:
 * read_block_fields gathers loosely typed values in SyncBlockFields, then rebuild_block applies
 * the rules and compares the hash. Text that cannot be parsed gives Unreadable, while parsed text
 * with a faulty block gives Malformed, and the batch reader goes on only after the second.
 */
#include "http_sync/peer_answers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/json_reader.hpp"
#include "ztypes/rfc3339.hpp"

namespace http_sync {

namespace {

/// Reads the answer envelope: "jsonrpc" a required text, "result" through
/// `read_result` unless null, "error" and "id" skipped; one of these four
/// twice is an error; other keys are skipped.
template <class ReadResult>
ztypes::Result<bool> read_envelope(ztypes::JsonReader& r, ReadResult&& read_result, bool whole_text = true) {
  if (r.peek() != '{') return r.invalid_type("struct JsonRpcResponse");
  if (auto s = r.begin_object(); !s) return std::move(s).take_error();
  bool first = true;
  // This is the returned value: false means a well-formed envelope whose result was null or
  // absent, which callers treat apart from a parse error.
  bool has_result = false;
  unsigned seen = 0;
  std::string key;
  for (;;) {
    auto more = r.next_key(key, first);
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    static constexpr std::string_view kKeys[] = {"jsonrpc", "result", "error", "id"};
    unsigned index = 0;
    while (index < 4 && kKeys[index] != key) ++index;
    // The search above stops at 4 when the key is none of the four, so index is a valid bit number
    // only past this branch.
    if (index == 4) {
      if (auto s = r.skip_value(); !s) return std::move(s).take_error();
      continue;
    }
    // Bit n of seen stands for kKeys[n]. A first "id" sets bit 3 (value 8); at a second one, 8 >>
    // 3 & 1 is 1 and the answer is refused.
    if (seen >> index & 1) return r.key_error("duplicate field `" + key + "`");
    seen |= 1u << index;
    if (index == 0) {
      // The value must be a text, but which version it names is not compared.
      auto text = r.read_string();
      if (!text) return std::move(text).take_error();
    } else if (index == 1) {
      // Of the JSON values only null starts with n, so one character decides; read_ident then
      // checks the whole word.
      if (r.peek() == 'n') {
        if (auto s = r.read_ident("null"); !s) return std::move(s).take_error();
      } else {
        if (auto s = read_result(); !s) return std::move(s).take_error();
        has_result = true;
      }
    } else {
      if (auto s = r.skip_value(); !s) return std::move(s).take_error();
    }
  }
  // Bit 0 is "jsonrpc". The check waits for the end of the object because keys may come in any
  // order.
  if (!(seen & 1)) return r.error("missing field `jsonrpc`");
  // For a batch element the reader is left just behind the object, where the array's next comma or
  // bracket follows.
  if (whole_text) {
    if (auto s = r.expect_end(); !s) return std::move(s).take_error();
  }
  return has_result;
}

// A null `out` still demands a text at this place but drops it, so an unused field is checked for
// its type. read_u64_into does the same for numbers.
ztypes::Status read_string_into(ztypes::JsonReader& r, std::string* out) {
  auto text = r.read_string();
  if (!text) return std::move(text).take_error();
  if (out) *out = std::move(*text);
  return {};
}

ztypes::Status read_u64_into(ztypes::JsonReader& r, std::uint64_t* out) {
  auto n = r.read_u64();
  if (!n) return std::move(n).take_error();
  if (out) *out = *n;
  return {};
}

// How much of a peer's timestamp text an error line repeats.
constexpr std::size_t kMaxQuotedBytes = 200;

ztypes::Result<std::string> exchange(http_client::HttpClient& client, const std::string& url, std::string_view body) {
  // The status code is not looked at: an answer that came whole goes to the parser, whatever its
  // status. The two prefixes tell a peer that gave no answer from one whose answer broke off.
  http_client::HttpExchange answer = client.post_json(url + "/jsonrpc", body);
  if (answer.outcome == http_client::HttpExchange::Outcome::NoAnswer) return ztypes::err("Erreur: " + answer.error);
  if (answer.outcome == http_client::HttpExchange::Outcome::BodyUnreadable) return ztypes::err("Parse error: " + answer.error);
  return std::move(answer.body);
}

}  // namespace

std::string request_body(std::string_view method, std::string_view params_json) {
  // Both arguments go in as they are, without escaping, so params_json must already be valid JSON.
  // With "get_latest_block" and "[]" the text ends in "method":"get_latest_block","params":[]}.
  return fmt::format(R"({{"id":1,"jsonrpc":"2.0","method":"{}","params":{}}})", method, params_json);
}

ztypes::Result<std::optional<GenesisResult>> read_genesis_answer(std::string_view body) {
  ztypes::JsonReader r(body);
  GenesisResult result;
  // The lambda runs inside read_envelope and fills `result` from the same reader; the field
  // numbers follow the order of the name list, so both must change together.
  auto has = read_envelope(r, [&] {
    return ztypes::read_record(r, "GenesisResult", {"genesis_hash", "chain_id", "total_supply"}, 0,
                               [&](std::size_t field) -> ztypes::Status {
                                 if (field == 0) return read_string_into(r, &result.genesis_hash);
                                 if (field == 1) return read_u64_into(r, &result.chain_id);
                                 return read_string_into(r, &result.total_supply);
                               });
  });
  if (!has) return std::move(has).take_error();
  // Three outcomes: an error for a text that does not parse, an empty optional for no result, and
  // a value otherwise.
  if (!*has) return std::optional<GenesisResult>{};
  return std::optional<GenesisResult>(std::move(result));
}

ztypes::Result<std::optional<LatestBlock>> read_latest_tip_answer(std::string_view body) {
  ztypes::JsonReader r(body);
  LatestBlock tip;
  auto has = read_envelope(r, [&] {
    return ztypes::read_record(r, "LatestBlockResult",
                               {"height", "hash", "previous_hash", "timestamp", "transactions", "validator"}, 0,
                               [&](std::size_t field) -> ztypes::Status {
                                 if (field == 0) return read_u64_into(r, &tip.height);
                                 if (field == 1) return read_string_into(r, &tip.hash);
                                 if (field == 2) return read_string_into(r, &tip.previous_hash);
                                 // The transaction count must be a number, and the timestamp and
                                 // validator below must be texts, but none of them is kept.
                                 if (field == 4) return read_u64_into(r, nullptr);
                                 return read_string_into(r, nullptr);
                               });
  });
  if (!has) return std::move(has).take_error();
  if (!*has) return std::optional<LatestBlock>{};
  return std::optional<LatestBlock>(std::move(tip));
}

ztypes::Result<std::optional<std::uint64_t>> read_latest_block_answer(std::string_view body) {
  // Goes through the full tip reader, so a fault in another field, such as a hash that is no text,
  // fails the height as well.
  auto tip = read_latest_tip_answer(body);
  if (!tip) return std::move(tip).take_error();
  if (!*tip) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>((*tip)->height);
}

ztypes::Result<LatestBlock> fetch_latest_tip(HttpSync& sync, const std::string& url) {
  auto body = exchange(client_for(sync, url), url, request_body("get_latest_block", "[]"));
  if (!body) return std::move(body).take_error();
  auto tip = read_latest_tip_answer(*body);
  if (!tip) return ztypes::err("Parse error: " + tip.error());
  // The empty optional of the reader becomes an error here: the caller gets a tip or a reason,
  // with no third case.
  if (!*tip) return ztypes::err("Pas de résultat");
  return std::move(**tip);
}

ztypes::Result<std::uint64_t> fetch_latest_block(HttpSync& sync, const std::string& url) {
  auto tip = fetch_latest_tip(sync, url);
  if (!tip) return std::move(tip).take_error();
  return tip->height;
}

namespace {

// Reads the rest of an array without keeping it.
ztypes::Status skip_rest_of_array(ztypes::JsonReader& r, bool& first) {
  // `first` is the caller's own flag, passed by reference, so the reader knows that elements came
  // before and expects a comma or the closing bracket.
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::move(more).take_error();
    if (!*more) return {};
    if (auto s = r.skip_value(); !s) return s;
  }
}

// One JSON value read for the tolerant rules of a rebuilt block: what the
// rules look at, and nothing else is kept.
struct Scalar {
  // Other stands for a value that is present but of no use to the rules: null, true, an object, an
  // array, -1, 1.5 or an integer past 64 bits. An absent key is an empty optional instead, and
  // read_sync_tx tells the two apart for the nonce.
  enum class Kind { Other, String, U64 } kind = Kind::Other;
  std::string text;
  std::uint64_t number = 0;
};

// Fails only on broken JSON. A value of an unwanted type is read to its end and given back as
// Other, so that the caller decides whether it matters.
ztypes::Result<Scalar> read_scalar(ztypes::JsonReader& r) {
  const int c = r.peek();
  Scalar out;
  if (c == '"') {
    auto text = r.read_string_token();
    if (!text) return std::move(text).take_error();
    out.kind = Scalar::Kind::String;
    out.text = std::move(*text);
    return out;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = r.read_number_token();
    if (!n) return std::move(n).take_error();
    // A non-negative integer that fits 64 bits is a number; anything else is not.
    if (n->kind == ztypes::JsonNumber::Kind::Unsigned && !n->is_big_integer) {
      out.kind = Scalar::Kind::U64;
      out.number = n->u;
    } else if (n->kind == ztypes::JsonNumber::Kind::Signed && n->i >= 0) {
      out.kind = Scalar::Kind::U64;
      out.number = static_cast<std::uint64_t>(n->i);
    }
    return out;
  }
  if (auto skipped = r.skip_value(); !skipped) return std::move(skipped).take_error();
  return out;
}

// Takes an amount written as a text or as a number. An absent key, a text that does not parse and
// a value of another type all give 0, not an error.
ztypes::Amount scalar_amount(const std::optional<Scalar>& v) {
  if (!v) return 0;
  if (v->kind == Scalar::Kind::String) {
    auto parsed = ztypes::parse_amount_text(v->text);
    return parsed ? *parsed : 0;
  }
  return v->kind == Scalar::Kind::U64 ? v->number : 0;
}

// An absent key and a value that is no text both give an empty string, so optional texts cannot
// fail the block.
std::string scalar_text(const std::optional<Scalar>& v) {
  return v && v->kind == Scalar::Kind::String ? v->text : std::string();
}

// Reads "data_payload": the elements that are 64-bit numbers, each mod 256.
ztypes::Result<std::vector<std::uint8_t>> read_payload(ztypes::JsonReader& r) {
  std::vector<std::uint8_t> bytes;
  if (auto s = r.begin_array(); !s) return std::move(s).take_error();
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::move(more).take_error();
    if (!*more) return bytes;
    auto element = read_scalar(r);
    if (!element) return std::move(element).take_error();
    // Other elements are left out without an error: [1, 300, "x", -1, 256] gives the bytes 1, 44
    // and 0.
    if (element->kind == Scalar::Kind::U64) bytes.push_back(static_cast<std::uint8_t>(element->number % 256));
  }
}

// One element of "full_transactions": a transaction, or none when it gives
// nothing (not an object, no sender, receiver or nonce). A repeated key keeps
// its last value.
ztypes::Result<std::optional<ztx::ZTx>> read_sync_tx(ztypes::JsonReader& r) {
  if (r.peek() != '{') {
    if (auto s = r.skip_value(); !s) return std::move(s).take_error();
    return std::optional<ztx::ZTx>{};
  }
  if (auto s = r.begin_object(); !s) return std::move(s).take_error();
  std::optional<Scalar> sender, receiver, amount, fee, nonce, signature;
  std::optional<std::vector<std::uint8_t>> payload;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.next_key(key, first);
    if (!more) return std::move(more).take_error();
    if (!*more) break;
    // Points at the variable the key fills, or at nothing. Assigning through it overwrites an
    // earlier value, which is how a repeated key keeps its last one.
    std::optional<Scalar>* slot = key == "sender"      ? &sender
                                  : key == "receiver"  ? &receiver
                                  : key == "amount"    ? &amount
                                  : key == "fee"       ? &fee
                                  : key == "nonce"     ? &nonce
                                  : key == "signature" ? &signature
                                                       : nullptr;
    if (slot) {
      auto v = read_scalar(r);
      if (!v) return std::move(v).take_error();
      *slot = std::move(*v);
    } else if (key == "data_payload" && r.peek() == '[') {
      auto bytes = read_payload(r);
      if (!bytes) return std::move(bytes).take_error();
      payload = std::move(*bytes);
    } else {
      // A later data_payload that is no array also replaces an earlier one, so the bytes already
      // read are dropped and the transaction ends up without a payload.
      if (key == "data_payload") payload.reset();
      if (auto s = r.skip_value(); !s) return std::move(s).take_error();
    }
  }
  if (!sender || sender->kind != Scalar::Kind::String || !receiver || receiver->kind != Scalar::Kind::String || !nonce)
    return std::optional<ztx::ZTx>{};
  // The nonce only has to be present: "nonce":"7" passes the test above and becomes 0 below, while
  // a missing nonce drops the transaction. Sender and receiver must be texts.
  ztx::ZTx tx;
  tx.sender = std::move(sender->text);
  tx.receiver = std::move(receiver->text);
  tx.amount = scalar_amount(amount);
  tx.fee = scalar_amount(fee);
  tx.nonce = nonce->kind == Scalar::Kind::U64 ? nonce->number : 0;
  tx.signature = scalar_text(signature);
  if (payload) tx.data_payload = std::move(*payload);
  return std::optional<ztx::ZTx>(std::move(tx));
}

// What a block's answer may hold: no more than a block that travels in one
// peer frame.
constexpr std::size_t kMaxSyncBlockBytes = 16 * 1024 * 1024;

// What one result gave, before any rule is applied. `encoded` sums the encoded sizes of the
// transactions, and `too_large` records that the sum passed the cap and the list was emptied.
struct SyncBlockFields {
  std::optional<Scalar> height, version, previous_hash, timestamp, validator, stake_proof, state_root, hash;
  std::vector<ztx::ZTx> transactions;
  std::size_t encoded = 0;
  bool too_large = false;
};

ztypes::Result<bool> read_transactions(ztypes::JsonReader& r, SyncBlockFields& f) {
  // A repeated "full_transactions" starts a new list; without the clear, the elements of both
  // would be joined.
  f.transactions.clear();
  f.encoded = 0;
  if (auto s = r.begin_array(); !s) return std::move(s).take_error();
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::move(more).take_error();
    if (!*more) return true;
    auto tx = read_sync_tx(r);
    if (!tx) return std::move(tx).take_error();
    // An element that gives no transaction is passed over and adds nothing to the size.
    if (!*tx) continue;
    // Measures the encoded form, not the JSON text. The cap is 16 * 1024 * 1024 = 16777216 bytes:
    // a sum of exactly that is kept, one byte more is too large.
    f.encoded += ztx::tx_encoded_size(**tx);
    if (f.encoded > kMaxSyncBlockBytes) {
      // Nothing more is kept; the rest is only read through.
      f.too_large = true;
      f.transactions.clear();
      // clear() keeps the capacity; this asks for the memory itself to be given back.
      f.transactions.shrink_to_fit();
      // The reader must still reach the end of the array, or the next key of the block and the
      // next answer of a batch would be read from the wrong place.
      if (auto s = skip_rest_of_array(r, first); !s) return std::move(s).take_error();
      return true;
    }
    f.transactions.push_back(std::move(**tx));
  }
}

// The block the fields give, by the tolerant rules; the error names the
// first faulty key in the rules' order.
ztypes::Result<zblock::ZBlock> rebuild_block(SyncBlockFields& f) {
  // Moves texts and transactions out of `f`, so the fields serve for one call only. The order of
  // the checks decides the error: a block with both a bad timestamp and too many transactions is
  // reported for its timestamp.
  zblock::ZBlock block;
  if (!f.height || f.height->kind != Scalar::Kind::U64) return ztypes::err("Champ 'height' manquant ou invalide");
  block.index = f.height->number;
  // A version that is absent or no number counts as 1, unlike the height, which has no default.
  block.version = f.version && f.version->kind == Scalar::Kind::U64 ? static_cast<std::uint32_t>(f.version->number) : 1;
  if (!f.previous_hash || f.previous_hash->kind != Scalar::Kind::String) return ztypes::err("Champ 'previous_hash' manquant");
  block.previous_hash = std::move(f.previous_hash->text);
  if (!f.timestamp || f.timestamp->kind != Scalar::Kind::String) return ztypes::err("Champ 'timestamp' manquant");
  const std::string& time_text = f.timestamp->text;
  auto time = ztypes::parse_rfc3339(time_text);
  if (!time) {
    std::string_view quoted(time_text);
    // The cut comes before the escaping, so at most 200 bytes of the peer's text are used however
    // long it is.
    if (quoted.size() > kMaxQuotedBytes) quoted = quoted.substr(0, kMaxQuotedBytes);
    return ztypes::err(fmt::format("Timestamp invalide '{}': {}", ztypes::escape_peer_text(quoted), time.error()));
  }
  block.timestamp = *time;
  block.validator_signature = scalar_text(f.validator);
  block.stake_proof = scalar_text(f.stake_proof);
  // Must precede the move below: the list was emptied when the cap was passed, and the block would
  // otherwise go on without its transactions.
  if (f.too_large) return ztypes::err(fmt::format("bloc plus grand que {} octets", kMaxSyncBlockBytes));
  block.transactions = std::move(f.transactions);
  block.state_root = scalar_text(f.state_root);
  // The tolerant rules above could rebuild another block than the peer's;
  // one that would then link silently must not be taken.
  if (f.hash && f.hash->kind == Scalar::Kind::String && zblock::hash_block(block) != f.hash->text)
    return ztypes::err("hash mismatch");
  // A hash that is absent or no text is not compared; the block is then returned as rebuilt. The
  // comparison comes last because it needs the filled-in block.
  return block;
}

// Reads a get_full_block result straight into its fields; a result that is
// no object gives no fields (and fails as a missing height).
ztypes::Status read_block_fields(ztypes::JsonReader& r, SyncBlockFields& f) {
  // Skipping reports success, so "result":5 counts as a result and then fails in rebuild_block for
  // its height. It ends as Malformed, not as NoResult, and a batch can go on behind it.
  if (r.peek() != '{') return r.skip_value();
  if (auto s = r.begin_object(); !s) return s;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.next_key(key, first);
    if (!more) return std::move(more).take_error();
    if (!*more) return {};
    std::optional<Scalar>* slot = key == "height"          ? &f.height
                                  : key == "version"       ? &f.version
                                  : key == "previous_hash" ? &f.previous_hash
                                  : key == "timestamp"     ? &f.timestamp
                                  : key == "validator"     ? &f.validator
                                  : key == "stake_proof"   ? &f.stake_proof
                                  : key == "state_root"    ? &f.state_root
                                  : key == "hash"          ? &f.hash
                                                           : nullptr;
    if (slot) {
      auto v = read_scalar(r);
      if (!v) return std::move(v).take_error();
      *slot = std::move(*v);
    } else if (key == "full_transactions" && r.peek() == '[') {
      if (auto read = read_transactions(r, f); !read) return std::move(read).take_error();
    } else {
      if (key == "full_transactions") {
        // A later value that is no array replaces the earlier list, and the mark that list may
        // have left goes with it.
        f.transactions.clear();
        f.too_large = false;
      }
      if (auto s = r.skip_value(); !s) return s;
    }
  }
}

}  // namespace

namespace {

// One answer envelope at the reader's place, whole text or batch element.
FullBlockAnswer read_one_full_block(ztypes::JsonReader& r, bool whole_text) {
  // Fresh fields for each answer, so nothing from one batch element reaches the next.
  SyncBlockFields fields;
  auto has = read_envelope(r, [&] { return read_block_fields(r, fields); }, whole_text);
  if (!has) return {FullBlockAnswer::Kind::Unreadable, "Parse error: " + has.error(), {}};
  if (!*has) return {FullBlockAnswer::Kind::NoResult, "Bloc non trouvé", {}};
  auto block = rebuild_block(fields);
  // The envelope was read to its end by now, so the reader stands at the right place for the next
  // element although this block is faulty.
  if (!block) return {FullBlockAnswer::Kind::Malformed, block.error(), {}};
  return {FullBlockAnswer::Kind::Block, {}, std::move(*block)};
}

}  // namespace

FullBlockAnswer read_full_block_answer(std::string_view body) {
  ztypes::JsonReader r(body);
  return read_one_full_block(r, true);
}

// Gives back exactly `count` answers, matched by place: entry i stands for the i-th height asked,
// and the ids are skipped. Suppose three are asked: if the array ends after one, the other two
// become NoResult; if the second cannot be parsed, the second and third become Unreadable.
std::vector<FullBlockAnswer> read_full_block_answers(std::string_view body, std::size_t count) {
  std::vector<FullBlockAnswer> answers;
  // Bounds the memory reserved up front, even for a larger `count`.
  answers.reserve(std::min<std::size_t>(count, kMaxBlocksPerBatch));
  auto fill = [&](FullBlockAnswer::Kind kind, const std::string& error) {
    while (answers.size() < count) answers.push_back({kind, error, {}});
    // Moves the captured vector out and leaves it empty, so each call of fill or unread must be
    // returned at once.
    return std::move(answers);
  };
  auto unread = [&](const std::string& error) { return fill(FullBlockAnswer::Kind::Unreadable, error); };
  ztypes::JsonReader r(body);
  if (r.peek() != '[') return unread("Parse error: not a batch answer");
  if (auto s = r.begin_array(); !s) return unread("Parse error: " + s.error());
  bool first = true;
  // Elements past `count` and the closing bracket are not read.
  while (answers.size() < count) {
    auto more = r.next_element(first);
    if (!more) return unread("Parse error: " + more.error());
    if (!*more) break;
    answers.push_back(read_one_full_block(r, false));
    // The rest of a text that went wrong cannot be trusted to line up.
    if (answers.back().kind == FullBlockAnswer::Kind::Unreadable) return unread(answers.back().error);
  }
  return fill(FullBlockAnswer::Kind::NoResult, "Bloc non trouvé");
}

std::vector<FullBlockAnswer> fetch_full_blocks(http_client::HttpClient& client, const std::string& url,
                                               std::uint64_t first, std::uint64_t last) {
  if (last < first) return {};
  // The range includes both ends: 100 to 100 gives 0 + 1 = 1. Adding the 1 after the min keeps 0
  // to UINT64_MAX from wrapping to 0. A longer range is cut to its first kMaxBlocksPerBatch
  // heights, so the caller must go by the size of the returned vector.
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(last - first, kMaxBlocksPerBatch - 1)) + 1;
  std::string body = "[";
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t height = first + i;
    if (i > 0) body += ',';
    // Doubled braces are fmt's way to write one brace. The height serves as the id too, which
    // keeps ids distinct within the batch.
    body += fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":"get_full_block","params":{{"height":{}}}}})", height,
                        height);
  }
  body += ']';
  http_client::HttpExchange answer = client.post_json(url + "/jsonrpc", body);
  if (answer.outcome != http_client::HttpExchange::Outcome::Answered) {
    // Kept apart from other failures because a caller can act on it, for instance by asking for
    // fewer blocks at once.
    const bool too_large = answer.outcome == http_client::HttpExchange::Outcome::BodyUnreadable && answer.too_large;
    const std::string error = (answer.outcome == http_client::HttpExchange::Outcome::NoAnswer ? "Erreur: " : "Parse error: ") + answer.error;
    // One failed exchange fails each height asked, with the same kind and text, so the result
    // still has one entry per height.
    return std::vector<FullBlockAnswer>(
        count, FullBlockAnswer{too_large ? FullBlockAnswer::Kind::TooLarge : FullBlockAnswer::Kind::Unreadable, error, {}});
  }
  return read_full_block_answers(answer.body, count);
}

ztypes::Result<zblock::ZBlock> block_from_sync_json(const nlohmann::json& value) {
  // Written out as text so that the same reader and rules apply as for a fetched block. With
  // `replace`, bytes that are not valid UTF-8 become the replacement character instead of making
  // dump throw.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  ztypes::JsonReader r(text);
  SyncBlockFields fields;
  // The value is the result itself, without an envelope; a value that is no object fails in
  // rebuild_block for its missing height.
  if (auto s = read_block_fields(r, fields); !s) return ztypes::err(s.error());
  return rebuild_block(fields);
}

// Asks for one height with a plain request instead of a batch of one, so the answer is read as a
// single object and nothing may follow it.
FullBlockAnswer fetch_full_block(http_client::HttpClient& client, const std::string& url, std::uint64_t height) {
  http_client::HttpExchange answer =
      client.post_json(url + "/jsonrpc", request_body("get_full_block", fmt::format(R"({{"height":{}}})", height)));
  if (answer.outcome == http_client::HttpExchange::Outcome::NoAnswer) return {FullBlockAnswer::Kind::Unreadable, "Erreur: " + answer.error, {}};
  if (answer.outcome == http_client::HttpExchange::Outcome::BodyUnreadable) {
    return {answer.too_large ? FullBlockAnswer::Kind::TooLarge : FullBlockAnswer::Kind::Unreadable,
            "Parse error: " + answer.error, {}};
  }
  return read_full_block_answer(answer.body);
}

FullBlockAnswer fetch_full_block(HttpSync& sync, const std::string& url, std::uint64_t height) {
  // Only picks the client for this url; the overload above does the work.
  return fetch_full_block(client_for(sync, url), url, height);
}

}  // namespace http_sync
