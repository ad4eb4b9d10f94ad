// Respellings of one accepted signed transfer, sent to the JSON-RPC endpoint's
// reader and dispatcher on a chain that already applied it. Each input is a
// list of edits: letter case, white space, JSON escapes, number forms, key
// order, list or object form, repeated keys, signature digits and its high-S
// twin. Whatever the edits, the request must be refused and no balance may
// move: an accepted respelling pays the same transfer twice.
#include <secp256k1.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "storage/chain_files.hpp"
#include "storage/memory_store.hpp"
#include "node/app_state.hpp"
#include "node/node_context.hpp"
#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/hash.hpp"
#include "ztypes/hex.hpp"
#include "ztypes/zsign.hpp"

namespace {

class QuietSink final : public ztypes::LogSink {
 public:
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_submit: %s\n", what.c_str());
  std::abort();
}

const std::string kReceiver = "zPub00000000000000000000000000000000000000bb";

struct Fixture {
  ztypes::FixedClock clock{ztypes::UtcTime{1772712000, 0}};
  QuietSink log;
  node::NodeContext context;
  // The accepted transfer, its members in the order a wallet writes them.
  std::vector<std::pair<std::string, std::string>> members;
  decltype(zchain::AccountLedger::balances) balances;
  std::uint64_t height = 0;
  std::string tip;

  Fixture() {
    char pattern[] = "/tmp/fuzz-submit-XXXXXX";
    if (!::mkdtemp(pattern)) fail("mkdtemp");
    const std::filesystem::path dir = pattern;
    auto validators = std::make_shared<zchain::ValidatorSet>();
    zchain::ChainEnv env;
    env.clock = &clock;
    env.log = &log;
    env.chain_id = 1383295057;
    storage::GenesisLockFile lock(dir.string());
    auto opened = zchain::open_chain(validators, std::make_shared<storage::MemoryStore>(), lock,
                                    std::make_shared<storage::QuarantineFiles>(dir.string()), env);
    if (!opened.ok()) fail("open_chain: " + opened.error());
    context = node::new_node_context(std::move(opened.value()));
    node::AppState& state = *context.state;

    unsigned char secret[32];
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<unsigned char>(0x21 + i);
    ztypes::SecretKey32 key{};
    std::copy(std::begin(secret), std::end(secret), key.begin());
    const std::string sender = ztypes::key_text_forms(ztypes::key_pair_from_secret(key).value()).native_address;
    ztx::ZTx funding{std::string(zcore::kTreasuryAddress), sender, 100 * ztypes::kUnitsPerCoin, 0, 1, "", {}};
    auto funded =
        context.chain->change([&](zchain::Blockchain& chain) { return zchain::submit_transfer(chain, funding, true); });
    if (!funded.ok()) fail("funding: " + funded.error());

    // 5 coins (a value whose digits have several spellings), fee 7, nonce 5.
    ztx::ZTx tx{sender, kReceiver, 5 * ztypes::kUnitsPerCoin, 7, 5, "", {}};
    const auto message = ztx::encode_tx_to_vec(tx);
    const auto digest = ztypes::sha256(std::span<const std::uint8_t>(message.data(), message.size()));
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_sign(ctx, &sig, digest.data(), secret, nullptr, nullptr)) fail("sign");
    std::uint8_t compact[64];
    secp256k1_ecdsa_signature_serialize_compact(ctx, compact, &sig);
    secp256k1_context_destroy(ctx);
    members = {{"sender", quoted(sender)},
               {"receiver", quoted(kReceiver)},
               {"amount", "5000000000000000000"},
               {"fee", "7"},
               {"nonce", "5"},
               {"signature", quoted("zSig" + ztypes::hex_encode(std::span<const std::uint8_t>(compact, 64)))},
               {"data_payload", "[]"}};
    const std::string answer = submit(render_object(members, true));
    if (answer.find("\"confirmed\"") == std::string::npos) fail("the original transfer was refused: " + answer);
    state.chain->with([&](const zchain::Blockchain& chain) {
      balances = chain.ledger.balances;
      height = chain.height;
      tip = chain.tip_hash;
    });
    // Only opening writes there (the genesis lock); libFuzzer may end the
    // process without running destructors.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

  static std::string render_object(const std::vector<std::pair<std::string, std::string>>& fields, bool envelope) {
    std::string params = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) params += ',';
      params += quoted(fields[i].first) + ":" + fields[i].second;
    }
    params += '}';
    return envelope ? R"({"jsonrpc":"2.0","method":"submit_transaction","params":)" + params + R"(,"id":1})"
                    : params;
  }

  std::string submit(const std::string& body) {
    auto read = zapi::read_jsonrpc_request(body);
    if (!std::holds_alternative<zapi::JsonRpcRequest>(read)) return "refused by the reader";
    auto [status, answer] = zapi::dispatch_rpc(*context.state, std::get<zapi::JsonRpcRequest>(read));
    return zapi::write_jsonrpc_response(answer);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// n - s for the 64 hex digits of s (lower case): the high-S twin.
std::string negate_s(const std::string& s_hex) {
  static const std::string kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  auto n = ztypes::hex_decode(kOrder).value();
  auto s = ztypes::hex_decode(s_hex);
  if (!s || s->size() != 32) return s_hex;
  std::vector<std::uint8_t> out(32);
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - (*s)[i] - borrow;
    borrow = d < 0;
    out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  return ztypes::hex_encode(out);
}

// Other spellings of a JSON number or decimal text with value `digits`.
std::string number_form(const std::string& digits, unsigned pick) {
  switch (pick % 12) {
    case 0: return digits;
    case 1: return "\"" + digits + "\"";
    case 2: return digits + ".0";
    case 3: return digits + "e0";
    case 4: return digits + "E+0";
    case 5: return "\"0" + digits + "\"";
    case 6: return "0" + digits;
    case 7: return "\"+" + digits + "\"";
    case 8: return "-" + digits;
    case 9: return digits + "0e-1";
    case 10: return "\" " + digits + "\"";
    default: return "[" + digits + "]";
  }
}

// The digits of a member value as written (quotes dropped).
std::string bare_digits(const std::string& value) {
  std::string out;
  for (char c : value)
    if (c >= '0' && c <= '9') out += c;
  return out.empty() ? "0" : out;
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  unsigned byte() { return at < size ? data[at++] : 0; }
  std::size_t wide() {
    const std::size_t high = byte();
    return high << 8 | byte();
  }
  std::size_t index(std::size_t bound) { return bound == 0 ? 0 : wide() % bound; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  Input in{data, size};
  auto members = f.members;
  bool list_params = false;
  bool list_envelope = false;
  std::vector<std::pair<unsigned, std::size_t>> text_edits;  // applied to the rendered body

  while (!in.empty()) {
    const unsigned op = in.byte() % 10;
    if (members.empty()) break;
    const std::size_t m = in.index(members.size());
    std::string& value = members[m].second;
    switch (op) {
      case 0:  // a number form for amount, fee or nonce
        if (members[m].first == "amount" || members[m].first == "fee" || members[m].first == "nonce")
          value = number_form(bare_digits(value), in.byte());
        break;
      case 1: {  // signature: one hex digit's case, one digit changed, or the high-S twin
        if (members[m].first != "signature" || value.size() != 2 + 132) break;
        const unsigned how = in.byte() % 3;
        const std::size_t at = 5 + in.index(128);
        if (how == 0) {
          if (value[at] >= 'a' && value[at] <= 'f') value[at] = static_cast<char>(value[at] - 'a' + 'A');
        } else if (how == 1) {
          value[at] = "0123456789abcdef"[in.byte() % 16];
        } else {
          value = value.substr(0, 69) + negate_s(value.substr(69, 64)) + "\"";
        }
        break;
      }
      case 2:  // key order
        std::swap(members[m], members[in.index(members.size())]);
        break;
      case 3:  // a repeated member
        members.push_back(members[m]);
        break;
      case 4:  // a member dropped, or its value made null
        if (in.byte() % 2)
          members.erase(members.begin() + static_cast<std::ptrdiff_t>(m));
        else
          value = "null";
        break;
      case 5:
        list_params = !list_params;
        break;
      case 6:
        list_envelope = !list_envelope;
        break;
      case 7: {  // the key's letter case
        std::string& key = members[m].first;
        const std::size_t at = in.index(key.size());
        if (at < key.size() && key[at] >= 'a' && key[at] <= 'z') key[at] = static_cast<char>(key[at] - 'a' + 'A');
        break;
      }
      case 8:  // an address in its "0x" form
        if ((members[m].first == "sender" || members[m].first == "receiver") && value.starts_with("\"zPub"))
          value = "\"0x" + value.substr(5);
        break;
      default: {  // an edit of the body text: case, white space, an escape, a deletion
        const unsigned how = in.byte();
        text_edits.emplace_back(how, in.wide());
        break;
      }
    }
  }

  std::string params;
  if (list_params) {
    params = "[";
    for (std::size_t i = 0; i < members.size(); ++i) params += (i ? "," : "") + members[i].second;
    params += ']';
  } else {
    params = Fixture::render_object(members, false);
  }
  std::string body = list_envelope
                         ? R"(["2.0","submit_transaction",)" + params + ",1]"
                         : R"({"jsonrpc":"2.0","method":"submit_transaction","params":)" + params + R"(,"id":1})";
  for (const auto& [how, where] : text_edits) {
    const std::size_t at = where % body.size();
    char& c = body[at];
    switch (how % 4) {
      case 0:
        if (c >= 'a' && c <= 'z')
          c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
          c = static_cast<char>(c - 'A' + 'a');
        break;
      case 1:
        body.insert(at, 1, " \t\r\n"[(how >> 2) % 4]);
        break;
      case 2:  // a character inside a string as its \u escape
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
          body.replace(at, 1, fmt::format("\\u{:04x}", static_cast<int>(c)));
        break;
      default:
        body.erase(at, 1);
        break;
    }
    if (body.empty()) break;
  }

  const std::string answer = f.submit(body);
  if (!answer.starts_with(R"({"jsonrpc":"2.0","error":)") && answer != "refused by the reader")
    fail("accepted: " + body + " -> " + answer);
  const bool changed = f.context.state->chain->with([&](const zchain::Blockchain& chain) {
    return chain.ledger.balances != f.balances || chain.height != f.height || chain.tip_hash != f.tip;
  });
  if (changed) fail("the chain changed: " + body + " -> " + answer);
  return 0;
}
