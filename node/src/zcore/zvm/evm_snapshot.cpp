/*
 * Writes the EVM state as one compact JSON document and merges such a document into a live state.
 * `encode_evm_state` supplies the brackets and member names of the lists, and `write_part` fills
 * in what goes between them, so the two must be changed together. Merging parses the whole text
 * first, then applies accounts, slots, token data, pools and shares through the setters of the
 * state, whereas receipts and their per-block lists are written to the maps directly. An entry
 * that does not decode is skipped or read as zero and does not stop the rest.
 */
#include "zcore/zvm/evm_snapshot.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "ztypes/hex.hpp"
#include "zcore/zvm/records/evm_records.hpp"
#include "ztypes/json_reader.hpp"

namespace zvm {

namespace {


// ---- writing ----
// Hex is appended straight into the document: with thousands of holders the
// save runs once per block, and temporaries per entry would dominate it.

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  // The pointer is taken after the resize, which may move the buffer.
  char* p = out.data() + at;
  for (std::uint8_t b : bytes) {
    *p++ = kHexDigits[b >> 4];
    *p++ = kHexDigits[b & 0xf];
  }
}

void append_address(std::string& out, const Address& a) {
  out += '"';
  append_hex(out, a);
  out += '"';
}

// Word text: lowercase hex without leading zeros, "0" for zero.
void append_word_digits(std::string& out, const Word& w) {
  // Zero has no significant bits and would give no digits at all, hence its own branch.
  const unsigned bits = count_significant_bits(w);
  if (bits == 0) {
    out += '0';
    return;
  }
  // Rounds up to whole hex digits: 256 has 9 significant bits, (9 + 3) / 4 = 3, and the text is
  // "100".
  const unsigned digits = (bits + 3) / 4;
  const std::size_t at = out.size();
  out.resize(at + digits);
  char* p = out.data() + at + digits;
  // Fills from the last character backwards, lowest digit first. A 64-bit limb holds 16 digits, so
  // digit 17 comes from limb 1, shifted by 4 bits.
  for (unsigned i = 0; i < digits; ++i) *--p = kHexDigits[(w.w[i / 16] >> (4 * (i % 16))) & 0xf];
}

void append_word(std::string& out, const Word& w) {
  out += '"';
  append_word_digits(out, w);
  out += '"';
}

// Starts with a comma, so it has to follow another member of the document.
void write_token(std::string& out, const char* key, const AddressWords& balances,
                 const PairWords& allowances, const Word& supply) {
  out += ",\"";
  out += key;
  out += "\":{\"balances\":[";
  bool first = true;
  for (const auto& [holder, amount] : balances) {
    if (!first) out += ',';
    first = false;
    out += '[';
    append_address(out, holder);
    out += ',';
    append_word(out, amount);
    out += ']';
  }
  out += "],\"allowances\":[";
  first = true;
  for (const auto& [pair, amount] : allowances) {
    if (!first) out += ',';
    first = false;
    out += '[';
    append_address(out, pair.a);
    out += ',';
    append_address(out, pair.b);
    out += ',';
    append_word(out, amount);
    out += ']';
  }
  out += "],\"total_supply\":";
  append_word(out, supply);
  out += '}';
}

void write_receipt(std::string& out, const std::string& key, const zcore::TxReceipt& r) {
  out += '[';
  ztypes::append_json_string(out, key);
  out += ',';
  append_receipt_json(out, r);
  out += ']';
}

// Decoding of the texts: a bad address skips its entry, a bad word reads as 0.
std::optional<Address> decode_address(std::string_view text) {
  // Exactly 40 digits for 20 bytes; a text with a "0x" prefix has 42 characters and is refused.
  if (text.size() != 40) return std::nullopt;
  Address a{};
  if (!ztypes::hex_decode_into(text, a)) return std::nullopt;
  return a;
}

// Accepts both letter cases and skips underscores: "1_0" reads as 1, then 1 * 16 + 0 = 16. Any
// other character makes the whole word zero, not just the part after it.
Word decode_word(std::string_view text) {
  Word w;
  unsigned digits = 0;
  for (char c : text) {
    if (c == '_') continue;
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return Word{};
    // Leading zeros are not counted, so a long zero-padded text still reads. A 65th significant
    // digit would push the top one out of the 256 bits, so such a text gives zero instead of a
    // truncated number.
    if (digits > 0 || d != 0) ++digits;
    if (digits > 64) return Word{};
    w = shl(w, 4) | Word(d);
  }
  return w;
}

// Holders and allowances missing from the snapshot keep what they have in the state. The total
// supply is always overwritten, and with zero if its text is bad.
void merge_token(EvmState& state, Token token, const WzanvoSnapshot& snap) {
  for (const auto& [holder, amount] : snap.balances)
    if (auto a = decode_address(holder)) set_token_balance(state, token, *a, decode_word(amount));
  for (const auto& [owner, spender, amount] : snap.allowances) {
    auto o = decode_address(owner), s = decode_address(spender);
    if (o && s) set_token_allowance(state, token, *o, *s, decode_word(amount));
  }
  set_token_total_supply(state, token, decode_word(snap.total_supply));
}

enum SnapshotPart { part_accounts, part_storage, part_receipts, part_wzanvo, part_zwbtc, part_pools, part_lp };

// The inner text of one document part.
void write_part(std::string& out, const EvmState& state, SnapshotPart part) {
  bool first = true;
  // Puts the comma before an entry, not after it, so that lists of no or one entry come out right.
  auto separate = [&] {
    if (!first) out += ',';
    first = false;
  };
  switch (part) {
    case part_accounts:
      for (const auto& [address, acc] : state.accounts) {
        separate();
        out += '[';
        append_address(out, address);
        // Balances are the chain's: the member stays, always 0.
        out += ",{\"balance\":\"0\",\"nonce\":";
        out += std::to_string(acc.nonce);
        out += ",\"code\":";
        // Null means no code object; a code of size 0 is written as an empty string.
        if (acc.code) {
          out += '"';
          append_hex(out, acc.code->bytes());
          out += '"';
        } else {
          out += "null";
        }
        out += ",\"code_hash\":\"";
        append_hex(out, acc.code_hash);
        out += "\"}]";
      }
      break;
    case part_storage:
      for (const auto& [key, value] : state.storage) {
        separate();
        out += "{\"address\":";
        append_address(out, key.address);
        out += ",\"index\":";
        append_word(out, key.slot);
        out += ",\"value\":";
        // Just the present value is written; the previous one is lost, and the merge sets both to
        // this number.
        append_word(out, value.present);
        out += '}';
      }
      break;
    case part_receipts: {
      // Recording order (block by block), so a reload that rebuilds the
      // per-block lists keeps the order within a block.
      std::unordered_set<std::string_view> written;
      // The set stores views of the keys, so callers pass the key held by the receipts map, which
      // outlives the set. An id already written is passed over.
      auto write_one = [&](const std::string& key, const zcore::TxReceipt& r) {
        if (!written.insert(key).second) return;
        separate();
        write_receipt(out, key, r);
      };
      // Ids in a block's list that have no receipt are left out.
      for (const auto& [block, hashes] : state.block_tx_hashes)
        for (const auto& hash : hashes)
          if (auto it = state.receipts.find(hash); it != state.receipts.end()) write_one(it->first, *it->second);
      // Picks up the receipts that no block list mentions.
      for (const auto& [key, receipt] : state.receipts) write_one(key, *receipt);
      break;
    }
    case part_wzanvo:
      write_token(out, "wzanvo", state.wzanvo_balances, state.wzanvo_allowances, state.wzanvo_total_supply);
      break;
    case part_zwbtc:
      write_token(out, "zwbtc", state.zwbtc_balances, state.zwbtc_allowances, state.zwbtc_total_supply);
      break;
    case part_pools:
      for (const auto& [pair, pool] : state.amm_pools) {
        separate();
        out += "{\"token_a\":";
        append_address(out, pair.a);
        out += ",\"token_b\":";
        append_address(out, pair.b);
        out += ",\"reserve_a\":";
        append_word(out, pool.reserve_a);
        out += ",\"reserve_b\":";
        append_word(out, pool.reserve_b);
        out += '}';
      }
      break;
    case part_lp:
      for (const auto& [key, shares] : state.lp_balances) {
        separate();
        out += '[';
        append_address(out, key.token_a);
        out += ',';
        append_address(out, key.token_b);
        out += ',';
        append_address(out, key.holder);
        out += ',';
        append_word(out, shares);
        out += ']';
      }
      // This part closes the balances list opened by the caller and opens a second one, which the
      // caller's final brackets close.
      out += "],\"supplies\":[";
      // Without this reset the first supply would follow the opening bracket with a comma whenever
      // there were balances.
      first = true;
      for (const auto& [pair, shares] : state.lp_supplies) {
        separate();
        out += '[';
        append_address(out, pair.a);
        out += ',';
        append_address(out, pair.b);
        out += ',';
        append_word(out, shares);
        out += ']';
      }
      break;
  }
}

}  // namespace

std::string encode_evm_state(const EvmState& state) {
  std::string out = "{\"accounts\":[";
  write_part(out, state, part_accounts);
  out += "],\"storage\":[";
  write_part(out, state, part_storage);
  out += "],\"receipts\":[";
  write_part(out, state, part_receipts);
  // No comma follows, because the two token parts bring their own.
  out += ']';
  write_part(out, state, part_wzanvo);
  write_part(out, state, part_zwbtc);
  out += ",\"amm_pools\":[";
  write_part(out, state, part_pools);
  out += "],\"lp_data\":{\"balances\":[";
  write_part(out, state, part_lp);
  out += "]}}";
  return out;
}

bool merge_evm_state_document(EvmState& state, std::string_view document, ztypes::LogSink& log,
                              std::vector<std::pair<Address, Word>>* held) {
  // Parsing ends before the first write to the state, so a failure here leaves it untouched.
  auto read = read_evm_state_snapshot(document);
  if (!read) return false;
  const EvmStateSnapshot& snap = *read;

  for (const auto& [address_text_in, a] : snap.accounts) {
    auto address = decode_address(address_text_in);
    if (!address) continue;
    // The account entry has no place for a balance, so without `held` the number is dropped.
    if (const Word balance = decode_word(a.balance); held && balance) held->emplace_back(*address, balance);
    EvmAccount acc;
    acc.nonce = a.nonce;
    // The hash has to be settled before the code below, which is labelled with it. A text of the
    // wrong length or with bad digits gives the all-zero hash, whatever the decoder had written so
    // far.
    if (a.code_hash.size() != 64 || !ztypes::hex_decode_into(a.code_hash, acc.code_hash)) acc.code_hash = Bytes32{};
    if (a.code) {
      // The recorded hash is kept even when the bytes hash to something else. Code that does not
      // decode leaves the account without any.
      if (auto bytes = ztypes::hex_decode(*a.code)) acc.code = make_code_with_hash(*bytes, acc.code_hash);
    }
    put_account(state, *address, std::move(acc));
  }
  for (const EvmStorageSnapshot& e : snap.storage) {
    auto address = decode_address(e.address);
    if (!address) continue;
    const Word value = decode_word(e.value);
    put_slot(state, *address, decode_word(e.index), StorageValue{value, value});
  }
  // Receipts replace those of the replay; the per-block lists are rebuilt
  // from the final receipts so no id is listed twice after a restart.
  auto old_lists = std::move(state.block_tx_hashes);
  // A moved-from map may still hold entries, so it is emptied explicitly.
  state.block_tx_hashes.clear();
  for (const auto& [key, receipt] : snap.receipts)
    state.receipts.insert_or_assign(key, std::make_shared<const zcore::TxReceipt>(receipt));
  std::unordered_set<std::string> listed;
  // Files an id under the block number of its receipt, not under the block whose old list named
  // it. Ids without a receipt are dropped, and a second mention does nothing.
  auto list = [&](const std::string& key) {
    auto it = state.receipts.find(key);
    if (it == state.receipts.end() || !listed.insert(key).second) return;
    state.block_tx_hashes[it->second->block_number].push_back(key);
  };
  // The document's ids come first, then those already in the state. With A and B in the document
  // and B and C in the old list, all of one block, the new list is A, B, C.
  for (const auto& [key, receipt] : snap.receipts) list(key);
  for (const auto& [block, hashes] : old_lists)
    for (const auto& hash : hashes) list(hash);

  // These are the sizes of the merged state, not of the document, so entries that were there
  // before are counted too.
  const std::size_t accounts = state.accounts.size(), slots = state.storage.size(),
                    receipts = state.receipts.size();

  // A token that the document lacks leaves the state's figures alone.
  if (snap.wzanvo) merge_token(state, Token::wzanvo, *snap.wzanvo);
  if (snap.zwbtc) merge_token(state, Token::zwbtc, *snap.zwbtc);
  for (const AmmPoolSnapshot& p : snap.amm_pools) {
    auto a = decode_address(p.token_a), b = decode_address(p.token_b);
    if (a && b) set_amm_pool(state, PairKey{*a, *b}, AmmPool{decode_word(p.reserve_a), decode_word(p.reserve_b)});
  }
  if (snap.lp_data) {
    for (const auto& [ta, tb, holder, shares] : snap.lp_data->balances) {
      auto a = decode_address(ta), b = decode_address(tb), h = decode_address(holder);
      if (a && b && h) set_lp_balance(state, LpKey{*a, *b, *h}, decode_word(shares));
    }
    // Supplies are taken as written and are not summed from the balances above.
    for (const auto& [ta, tb, shares] : snap.lp_data->supplies) {
      auto a = decode_address(ta), b = decode_address(tb);
      if (a && b) set_lp_supply(state, PairKey{*a, *b}, decode_word(shares));
    }
  }
  if (accounts != 0 || slots != 0 || receipts != 0)
    log.out(fmt::format("✅ EVM state loaded: {} accounts, {} storage slots, {} receipts", accounts, slots, receipts));
  return true;
}

}  // namespace zvm
