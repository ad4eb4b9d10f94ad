/*
 * Turns entries of the EVM state into compact binary texts for the history of recent blocks, and
 * turns those texts back into entries. The note functions run before a change and give the history
 * a key and a callable that encodes the entry as it still stands. Reads ask the history for the
 * value after a block and use the live state when it has none, while `rewind_view` writes noted
 * values over a copy. Keys and values are joined without separators or lengths, so the writing and
 * reading sides must agree on the offsets: 20 bytes for an address, 32 for a word.
 */
#include "zcore/zvm/evm_history.hpp"

namespace zvm {

namespace {

using zcore::HistoryDomain;

// Code kept with an account's note: none, the code the account holds at
// every later point (code, once an account has some, is never replaced), or
// the bytes themselves.
constexpr char kNoCode = 0, kLaterCode = 1, kOwnCode = 2;

// The result points into `a` itself, so it must not outlive that address.
std::string_view bytes_of(const Address& a) { return {reinterpret_cast<const char*>(a.data()), a.size()}; }

// The width is fixed at 32 bytes, big-endian, which is why the second word of a two-word text
// starts at offset 32.
std::string word_text(const Word& w) {
  const auto be = to_be32(w);
  return std::string(be.begin(), be.end());
}

// Reads 32 bytes from `at` without a length check; callers compare the size of the text first.
Word word_from(std::string_view bytes, std::size_t at = 0) {
  return from_be32(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
}

// The order of the two addresses is part of the key: (a, b) and (b, a) are different entries.
std::string pair_key(const PairKey& k) { return std::string(bytes_of(k.a)) + std::string(bytes_of(k.b)); }
std::string lp_key(const LpKey& k) {
  return std::string(bytes_of(k.token_a)) + std::string(bytes_of(k.token_b)) + std::string(bytes_of(k.holder));
}
// 52 bytes, the address and then the slot number; `rewind_view` finds the slot at offset 20.
std::string slot_key(const SlotKey& k) { return std::string(bytes_of(k.address)) + word_text(k.slot); }

Address address_from(std::string_view bytes, std::size_t at = 0) {
  Address a{};
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 20),
            a.begin());
  return a;
}

// Layout: nonce in 8 big-endian bytes, code hash in 32, one kind byte, then the code if it is kept
// here. A nonce of 258 ends its 8 bytes with 1, 2.
std::string account_text(const EvmAccount& account, bool code_changes) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(account.nonce >> shift);
  out.append(account.code_hash.begin(), account.code_hash.end());
  if (!account.code) {
    // A null code pointer and a code of size 0 are kept apart: the latter becomes kOwnCode with
    // nothing after the kind byte, because an account with empty code may still be given some
    // later.
    out += kNoCode;
  } else if (account.code->size != 0 && !code_changes) {
    out += kLaterCode;
  } else {
    out += kOwnCode;
    out.append(reinterpret_cast<const char*>(account.code->bytes().data()), account.code->size);
  }
  return out;
}

// `later` is the account at a later point (the code a kLaterCode note means).
std::optional<EvmAccount> account_from(std::string_view bytes, const EvmAccount* later) {
  // 41 is 8 + 32 + 1, the text without code bytes. For a shorter one `rewind_view` removes the
  // account.
  if (bytes.size() < 41) return std::nullopt;
  EvmAccount account;
  // The cast matters where char is signed: a byte such as 0xff would otherwise widen to all ones
  // and wipe out the higher bytes already read.
  for (int i = 0; i < 8; ++i) account.nonce = account.nonce << 8 | static_cast<std::uint8_t>(bytes[i]);
  std::copy(bytes.begin() + 8, bytes.begin() + 40, account.code_hash.begin());
  const char kind = bytes[40];
  if (kind == kLaterCode) {
    // With equal hashes the code object is shared instead of built again; otherwise the later
    // bytes are labelled with the noted hash.
    if (later && later->code && later->code->hash == account.code_hash) {
      account.code = later->code;
    } else if (later && later->code) {
      account.code = make_code_with_hash(later->code->bytes(), account.code_hash);
    }
  } else if (kind == kOwnCode) {
    const auto code = bytes.substr(41);
    account.code = make_code_with_hash(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()), account.code_hash);
  }
  return account;
}

// `slot_after` reads just the second half, the present value, so this order must stay.
std::string storage_text(const StorageValue& v) { return word_text(v.previous) + word_text(v.present); }

// The map is searched inside the callable, so the entry must not have been changed before this
// runs. The callable holds references to the caller's temporaries and has to be run within `note`.
// An absent entry gives nullopt, which differs from an entry holding zero.
template <class Map, class Key, class Text>
void note_entry(EvmState& s, HistoryDomain domain, const Map& map, const Key& key, std::string_view key_text,
                Text&& text) {
  if (!s.history) return;
  s.history->note(domain, key_text, [&]() -> std::optional<std::string> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return text(it->second);
  });
}

// Sets or removes one entry of a view's map from a note.
template <class Map, class Key, class Read>
void restore(Map& map, const Key& key, const std::optional<std::string>& before, Read&& read) {
  if (before)
    map.insert_or_assign(key, read(*before));
  else
    map.erase(key);
}

}  // namespace

void note_account(EvmState& s, const Address& address, bool code_changes) {
  note_entry(s, HistoryDomain::EvmAccount, s.accounts, address, bytes_of(address),
             [&](const EvmAccount& a) { return account_text(a, code_changes); });
}

// `note_entry` tests the history too, but its arguments are built first; returning here spares the
// key string when no history is kept.
void note_slot(EvmState& s, const SlotKey& key) {
  if (!s.history) return;
  note_entry(s, HistoryDomain::EvmSlot, s.storage, key, slot_key(key), storage_text);
}

void note_token_balance(EvmState& s, Token token, const Address& holder) {
  note_entry(s, token == Token::wzanvo ? HistoryDomain::WzanvoBalance : HistoryDomain::ZwbtcBalance,
             token == Token::wzanvo ? s.wzanvo_balances : s.zwbtc_balances, holder, bytes_of(holder), word_text);
}

void note_token_allowance(EvmState& s, Token token, const PairKey& key) {
  if (!s.history) return;
  note_entry(s, token == Token::wzanvo ? HistoryDomain::WzanvoAllowance : HistoryDomain::ZwbtcAllowance,
             token == Token::wzanvo ? s.wzanvo_allowances : s.zwbtc_allowances, key, pair_key(key), word_text);
}

// A supply is a single field and not a map entry, so its note always carries text, even for zero.
void note_total_supply(EvmState& s, Token token) {
  if (!s.history) return;
  const Word& supply = token == Token::wzanvo ? s.wzanvo_total_supply : s.zwbtc_total_supply;
  s.history->note(token == Token::wzanvo ? HistoryDomain::WzanvoSupply : HistoryDomain::ZwbtcSupply, "",
                  [&]() -> std::optional<std::string> { return word_text(supply); });
}

void note_amm_pool(EvmState& s, const PairKey& pair) {
  if (!s.history) return;
  note_entry(s, HistoryDomain::AmmPool, s.amm_pools, pair, pair_key(pair),
             [](const AmmPool& p) { return word_text(p.reserve_a) + word_text(p.reserve_b); });
}

void note_lp_balance(EvmState& s, const LpKey& key) {
  if (!s.history) return;
  note_entry(s, HistoryDomain::LpBalance, s.lp_balances, key, lp_key(key), word_text);
}

void note_lp_supply(EvmState& s, const PairKey& pair) {
  if (!s.history) return;
  note_entry(s, HistoryDomain::LpSupply, s.lp_supplies, pair, pair_key(pair), word_text);
}

// Three cases: no note means the live account still stands for that block, a note without text
// means there was no account then, and a text is decoded with the live account at hand for its
// code.
std::optional<EvmAccount> account_after(const EvmState& s, const Address& address, std::uint64_t block) {
  auto now = s.accounts.find(address);
  const EvmAccount* current = now == s.accounts.end() ? nullptr : &now->second;
  const auto* before = s.history ? s.history->value_after(HistoryDomain::EvmAccount, bytes_of(address), block) : nullptr;
  if (!before) return current ? std::optional<EvmAccount>(*current) : std::nullopt;
  if (!*before) return std::nullopt;
  return account_from(**before, current);
}

Word slot_after(const EvmState& s, const SlotKey& key, std::uint64_t block) {
  const auto* before = s.history ? s.history->value_after(HistoryDomain::EvmSlot, slot_key(key), block) : nullptr;
  if (!before) return slot_value(s, key);
  // A slot noted as absent, or with a text that is not two words long, reads as zero.
  if (!*before || (*before)->size() != 64) return Word{};
  return word_from(**before, 32);
}

// The order of the epochs decides the result, since a later step overwrites an earlier one. If a
// balance was noted as 7 before block 12 and as 5 before block 11, applying 7 and then 5 leaves
// the value after block 10. Entries whose key has the wrong length are skipped. Nothing here is
// journaled or noted.
void rewind_view(EvmState& view, const zcore::HistoryRewind& rewind) {
  auto word = [](const std::string& text) { return text.size() == 32 ? word_from(text) : Word{}; };
  for (const auto& epoch : rewind)
    for (const auto& entry : epoch->entries) {
      const std::string& k = entry.key;
      switch (entry.domain) {
        case HistoryDomain::EvmAccount: {
          if (k.size() != 20) break;
          const Address address = address_from(k);
          // At this step the view holds the account as it stood after the change being undone, so
          // its code can serve a kLaterCode note.
          auto later = view.accounts.find(address);
          std::optional<EvmAccount> account;
          if (entry.before)
            account = account_from(*entry.before, later == view.accounts.end() ? nullptr : &later->second);
          if (account)
            view.accounts.insert_or_assign(address, std::move(*account));
          else
            view.accounts.erase(address);
          break;
        }
        case HistoryDomain::EvmSlot: {
          if (k.size() != 52) break;
          std::optional<StorageValue> value;
          // The value stays empty for an absent slot and for a text of another length; both remove
          // the slot.
          if (entry.before && entry.before->size() == 64)
            value = StorageValue{word_from(*entry.before), word_from(*entry.before, 32)};
          // Goes through `set_slot_entry` and not the map, so that the count of non-zero slots per
          // address stays right.
          set_slot_entry(view, SlotKey{address_from(k), word_from(k, 20)}, value);
          break;
        }
        case HistoryDomain::WzanvoBalance:
        case HistoryDomain::ZwbtcBalance:
          if (k.size() != 20) break;
          restore(entry.domain == HistoryDomain::WzanvoBalance ? view.wzanvo_balances : view.zwbtc_balances,
                  address_from(k), entry.before, word);
          break;
        case HistoryDomain::WzanvoAllowance:
        case HistoryDomain::ZwbtcAllowance:
        // LP supplies share this branch because they have the same shape as allowances: a key of
        // two addresses and a value of one word.
        case HistoryDomain::LpSupply: {
          if (k.size() != 40) break;
          auto& map = entry.domain == HistoryDomain::WzanvoAllowance   ? view.wzanvo_allowances
                      : entry.domain == HistoryDomain::ZwbtcAllowance ? view.zwbtc_allowances
                                                                      : view.lp_supplies;
          restore(map, PairKey{address_from(k), address_from(k, 20)}, entry.before, word);
          break;
        }
        case HistoryDomain::AmmPool:
          if (k.size() != 40) break;
          restore(view.amm_pools, PairKey{address_from(k), address_from(k, 20)}, entry.before,
                  [](const std::string& text) {
                    return text.size() == 64 ? AmmPool{word_from(text), word_from(text, 32)} : AmmPool{};
                  });
          break;
        case HistoryDomain::LpBalance:
          if (k.size() != 60) break;
          restore(view.lp_balances, LpKey{address_from(k), address_from(k, 20), address_from(k, 40)}, entry.before,
                  word);
          break;
        case HistoryDomain::WzanvoSupply:
          view.wzanvo_total_supply = entry.before ? word(*entry.before) : Word{};
          break;
        case HistoryDomain::ZwbtcSupply:
          view.zwbtc_total_supply = entry.before ? word(*entry.before) : Word{};
          break;
        case HistoryDomain::Balance:
        case HistoryDomain::AccountNonce:
          break;  // the chain's
      }
    }
}

}  // namespace zvm
