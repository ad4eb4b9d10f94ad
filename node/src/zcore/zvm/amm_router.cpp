// The exchange router: constant-product pools of the two built-in tokens.
// Pooled tokens are the router's own balances in the token ledgers; pools,
// shares and supplies are records of the state. A call runs under one
// checkpoint, so a later hop or movement that fails undoes the earlier ones.
#include "zcore/zvm/amm_router.hpp"

#include <vector>

#include "zcore/zvm/evm_builtins.hpp"
#include "zcore/zvm/token_ledger.hpp"
#include "zcore/zvm/wide_uint.hpp"
#include "ztypes/hex.hpp"

namespace zvm {

namespace {

using Data = std::span<const std::uint8_t>;

// Returned for sums that leave 256 bits and also for differences that would fall below zero, so
// both refusals read the same.
const ztypes::Error kOverflow = ztypes::err("AMM: arithmetic overflow");

WideUint wide_small(std::uint64_t v) { return WideUint(Word(v)); }

// Called before a reserve, share balance or share supply is raised; none means the sum carried out
// of 256 bits and must not be stored.
std::optional<Word> checked_add(const Word& a, const Word& b) {
  bool carry = false;
  const Word sum = add_with_carry(a, b, carry);
  if (carry) return std::nullopt;
  return sum;
}

// ⌊x·y / d⌋ for d ≠ 0, none when the result needs more than 256 bits.
std::optional<Word> mul_div(const Word& x, const Word& y, const Word& d) {
  // The product is taken at WideUint width, so only the quotient has to fit: 2^200 · 2^100 / 2^100
  // gives 2^200 although the product needs 301 bits.
  return (WideUint(x) * WideUint(y) / WideUint(d)).narrow();
}

// Where the path's count word sits. An offset of 2^64 or more counts as 0;
// the sum is taken in 128 bits so it cannot wrap past the bounds tests.
u128 path_start(const Word& offset) { return offset.fits_u64() ? u128{offset.low()} + 4 : 4; }

// Cannot wrap: a path starts at most at 2^64 + 3 and an index below 2^64 adds less than 2^69, far
// inside 128 bits.
bool holds_word_at(Data data, u128 at) { return u128{data.size()} >= at + 32; }

// Does no bounds test of its own; holds_word_at must have passed for the same `at`, which also
// makes the narrowing cast exact.
Word word_at(Data data, u128 at) { return from_be32(data.data() + static_cast<std::size_t>(at)); }

// Takes the last 20 bytes of the 32-byte word. The 12 leading bytes are skipped unread, so padding
// that is not zero is accepted. Needs the same bounds test beforehand as word_at.
Address address_at(Data data, u128 at) {
  Address a{};
  std::copy_n(data.data() + static_cast<std::size_t>(at) + 12, 20, a.begin());
  return a;
}

// Must hold before count.low() is taken as the whole count.
bool count_fits(const Word& n) { return n.fits_u64(); }

// The `count` addresses after the count word at `p`; `truncated` is the
// refusal when the data ends first.
ztypes::Result<std::vector<Address>> path_elements(Data data, u128 p, std::uint64_t count, const char* truncated) {
  // Grown element by element and not sized from `count`: a count of 2^60 with two addresses behind
  // it ends at the third bounds test instead of asking for that much memory.
  std::vector<Address> path;
  for (std::uint64_t k = 0; k < count; ++k) {
    // Skips the count word first: with p = 68 the elements sit at 100, 132, 164 and so on.
    const u128 at = p + 32 + u128{32} * k;
    if (!holds_word_at(data, at)) return ztypes::err(truncated);
    path.push_back(address_at(data, at));
  }
  return path;
}

// A record of the state, or its zero value when none is stored.
template <class Map>
typename Map::mapped_type stored_or_zero(const Map& map, const typename Map::key_type& key) {
  // Looks up without inserting, so asking for a missing record leaves the state as it was.
  const auto it = map.find(key);
  return it == map.end() ? typename Map::mapped_type{} : it->second;
}

// A pool's two reserves seen from the direction of a trade, whichever way round they are stored.
struct Oriented {
  Word reserve_in;
  Word reserve_out;
};

// A token paired with itself takes the pool's (a, b) orientation: in is a.
bool in_is_a(const Address& in, const Address& out) { return !(out < in); }

Oriented oriented_reserves(const EvmState& state, const Address& in, const Address& out) {
  // A pool that is not stored reads as two zero reserves. get_reserves answers them as they are,
  // while a quote over them is refused by amm_get_amount_out as insufficient liquidity.
  auto it = state.amm_pools.find(amm_pair(in, out));
  if (it == state.amm_pools.end()) return {};
  return in_is_a(in, out) ? Oriented{it->second.reserve_a, it->second.reserve_b}
                          : Oriented{it->second.reserve_b, it->second.reserve_a};
}

// Every hop quoted from the reserves as they stand before any change.
ztypes::Result<std::vector<Word>> path_quote(const EvmState& state, const std::vector<Address>& path,
                                             const Word& amount_in) {
  // Holds one amount per path token: the first is the input, and amounts[k + 1] is what hop k pays
  // out and hop k + 1 takes in.
  std::vector<Word> amounts{amount_in};
  // Written as k + 1 < size so that an empty path does not underflow. A path of one token has no
  // hop and gives back just the input amount.
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    const Oriented r = oriented_reserves(state, path[k], path[k + 1]);
    auto out = amm_get_amount_out(amounts.back(), r.reserve_in, r.reserve_out);
    if (!out) return std::move(out).take_error();
    amounts.push_back(*out);
  }
  return amounts;
}

// Books the quoted amounts into the pools, without touching the token ledgers. For a path A, B, C
// the first pool gains amounts[0] of A and loses amounts[1] of B, and the second gains that B and
// loses amounts[2] of C. B stays in the router's balance throughout, so settle_swap moves only the
// first and last token.
ztypes::Status apply_hops(EvmState& state, const std::vector<Address>& path, const std::vector<Word>& amounts) {
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    const PairKey pair = amm_pair(path[k], path[k + 1]);
    // Looked up afresh for each hop, so a pool that occurs twice in the path builds on what the
    // earlier hop wrote.
    auto it = state.amm_pools.find(pair);
    if (it == state.amm_pools.end()) return ztypes::err("AMM: pool does not exist");
    // A copy, with the two references below pointing into it. A hop refused halfway therefore
    // leaves its stored record alone; set_amm_pool writes both sides together.
    AmmPool pool = it->second;
    const bool a_in = in_is_a(path[k], path[k + 1]);
    Word& reserve_in = a_in ? pool.reserve_a : pool.reserve_b;
    Word& reserve_out = a_in ? pool.reserve_b : pool.reserve_a;
    auto raised = checked_add(reserve_in, amounts[k]);
    if (!raised) return kOverflow;
    reserve_in = *raised;
    // Tested before the subtraction, which would otherwise wrap.
    if (reserve_out < amounts[k + 1]) return kOverflow;
    reserve_out = reserve_out - amounts[k + 1];
    set_amm_pool(state, pair, pool);
  }
  return {};
}

void append_word(Bytes& out, const Word& w) {
  const Bytes b = word_bytes(w);
  out.insert(out.end(), b.begin(), b.end());
}

Bytes words(std::initializer_list<Word> values) {
  Bytes out;
  for (const Word& w : values) append_word(out, w);
  return out;
}

// The ABI form of a single dynamic array: the offset of the array (32), its length, then the
// elements. Two amounts make four words.
Bytes amount_list(const std::vector<Word>& amounts) {
  Bytes out = words({Word(32), Word(static_cast<std::uint64_t>(amounts.size()))});
  for (const Word& a : amounts) append_word(out, a);
  return out;
}

// Hashed once, on first use, and shared by later calls.
const Bytes32& swap_topic() {
  static const Bytes32 topic = event_topic("Swap(address,uint256,uint256,address)");
  return topic;
}
const Bytes32& mint_topic() {
  static const Bytes32 topic = event_topic("Mint(address,uint256,uint256)");
  return topic;
}

// Reads one argument or passes its refusal on. Every word of a function's
// list must be present, so unused ones (deadlines, minimums) are read too.
#define ZVM_TRY(var, expr)           \
  [[maybe_unused]] auto var = (expr); \
  if (!var) return std::move(var).take_error()

// Answers in the order the tokens were asked for, not in pool order: swapping the two arguments
// swaps the two results.
ztypes::Result<EvmOutcome> get_reserves(const EvmState& state, Data data) {
  ZVM_TRY(token_x, first_address_arg(data));
  ZVM_TRY(token_y, address_arg(data, 1));
  const Oriented r = oriented_reserves(state, *token_x, *token_y);
  return outcome(words({r.reserve_in, r.reserve_out}), 3000);
}

ztypes::Result<EvmOutcome> get_amounts_out(const EvmState& state, Data data) {
  ZVM_TRY(amount_in, word_arg(data, 0));
  ZVM_TRY(offset, word_arg(data, 1));
  // ABI offsets count from behind the 4-byte selector. The usual offset 64, just past the two head
  // words, puts the count word at byte 68.
  const u128 p = path_start(*offset);
  if (!holds_word_at(data, p)) return ztypes::err("AMM: path too short");
  const Word count = word_at(data, p);
  // Two tokens are the least that make a hop. The size test comes first because count.low() is
  // used below.
  if (!count_fits(count) || count < Word(2)) return ztypes::err("AMM: path must have >= 2 tokens");
  ZVM_TRY(path, path_elements(data, p, count.low(), "AMM: path data truncated"));
  ZVM_TRY(amounts, path_quote(state, *path, *amount_in));
  return outcome(amount_list(*amounts), 30000);
}

// The path of both swaps: the count word by the uint256 reader, the elements
// by the address reader. A count of 2^64 or more is an empty path; a count
// below `min_count` (or that large) is refused before any element is read.
ztypes::Result<std::vector<Address>> read_swap_path(Data data, const Word& offset, std::uint64_t min_count) {
  const u128 p = path_start(offset);
  if (!holds_word_at(data, p)) return ztypes::err("ABI: uint256 too short");
  const Word count = word_at(data, p);
  // The token swap passes 2 and is refused here. The swap paid in native value passes 0, which
  // turns this test off and leaves a short path to its own first-token check.
  if (min_count > 0 && (!count_fits(count) || count < Word(min_count)))
    return ztypes::err("AMM: path must have >= 2 tokens");
  // Reached only with min_count 0. The empty path then fails the caller's test for a leading
  // WZANVO.
  if (!count_fits(count)) return std::vector<Address>{};
  return path_elements(data, p, count.low(), "ABI: address too short");
}

// Moves amounts[0] of path[0] in from `payer`, updates each hop's pool and
// pays the last amount out to `to`.
ztypes::Status settle_swap(EvmState& state, const std::vector<Address>& path, const std::vector<Word>& amounts,
                           const Address& payer, const Address& to) {
  // The payment comes first, so a payer without the balance is refused before a pool record
  // changes. The amounts must be those path_quote gave for this same path, one per token.
  if (auto in = amm_token_transfer(state, path.front(), payer, AMM_ROUTER_CONTRACT, amounts.front()); !in) return in;
  if (auto hops = apply_hops(state, path, amounts); !hops) return hops;
  return amm_token_transfer(state, path.back(), AMM_ROUTER_CONTRACT, to, amounts.back());
}

ztypes::Result<EvmOutcome> swap_exact_tokens_for_tokens(EvmState& state, const Address& caller, Data data) {
  ZVM_TRY(amount_in, word_arg(data, 0));
  ZVM_TRY(amount_out_min, word_arg(data, 1));
  ZVM_TRY(offset, word_arg(data, 2));
  ZVM_TRY(to, address_arg(data, 3));
  ZVM_TRY(deadline, word_arg(data, 4));
  // Read after the head words, so a call with a short head gets that refusal before the path is
  // looked at.
  ZVM_TRY(path, read_swap_path(data, *offset, 2));
  ZVM_TRY(amounts, path_quote(state, *path, *amount_in));
  // Checked on the quote, before anything moves. An output equal to the minimum passes.
  if (amounts->back() < *amount_out_min) return ztypes::err("AMM: insufficient output amount (slippage)");
  if (auto settled = settle_swap(state, *path, *amounts, caller, *to); !settled)
    return std::move(settled).take_error();
  EvmOutcome out = outcome(amount_list(*amounts), 150000);
  // Logs only the ends of the path: the input amount and the final output, with no entry for the
  // hops between.
  out.logs.push_back(EvmLog{AMM_ROUTER_CONTRACT,
                            {swap_topic(), address_topic(caller), address_topic(*to)},
                            words({*amount_in, amounts->back()})});
  return out;
}

ztypes::Result<EvmOutcome> swap_exact_eth_for_tokens(EvmState& state, const Address& caller, Data data,
                                                     const Word& value) {
  // Refused before the arguments are read, so a call without value gets this message even if its
  // data is short too.
  if (!value) return ztypes::err("AMM: must send ZANVO to swap");
  ZVM_TRY(amount_out_min, word_arg(data, 0));
  ZVM_TRY(offset, word_arg(data, 1));
  ZVM_TRY(to, address_arg(data, 2));
  ZVM_TRY(deadline, word_arg(data, 3));
  ZVM_TRY(read, read_swap_path(data, *offset, 0));
  const std::vector<Address>& path = *read;
  // The emptiness test must stay first, since front() on an empty vector is undefined.
  if (path.empty() || path.front() != WZANVO_CONTRACT) return ztypes::err("AMM: first token in path must be WZANVO");
  // The wrap is silent: no Deposit or Transfer log.
  if (auto wrapped = token_credit(state, kWzanvoToken, caller, value); !wrapped)
    return std::move(wrapped).take_error();
  // The credit above changed the caller's token balance but no reserve, so the quote is
  // unaffected. settle_swap can now collect `value` from the caller like any other token payment,
  // and a refusal from here on has the credit undone by call_amm_router's rollback.
  ZVM_TRY(amounts, path_quote(state, path, value));
  if (amounts->back() < *amount_out_min) return ztypes::err("AMM: insufficient output amount");
  if (auto settled = settle_swap(state, path, *amounts, caller, *to); !settled)
    return std::move(settled).take_error();
  return outcome(amount_list(*amounts), 180000);
}

ztypes::Result<EvmOutcome> add_liquidity(EvmState& state, const Address& caller, Data data) {
  ZVM_TRY(token_x, first_address_arg(data));
  ZVM_TRY(token_y, address_arg(data, 1));
  ZVM_TRY(desired_x, word_arg(data, 2));
  ZVM_TRY(desired_y, word_arg(data, 3));
  ZVM_TRY(min_x, word_arg(data, 4));
  ZVM_TRY(min_y, word_arg(data, 5));
  ZVM_TRY(to, address_arg(data, 6));
  ZVM_TRY(deadline, word_arg(data, 7));
  const PairKey pair = amm_pair(*token_x, *token_y);
  const bool x_is_a = in_is_a(*token_x, *token_y);
  // Turns the caller's token order into pool order; from here on the code works with a and b only.
  const Word amount_a = x_is_a ? *desired_x : *desired_y;
  const Word amount_b = x_is_a ? *desired_y : *desired_x;

  // A first deposit finds neither record and works from zero reserves and zero supply, which
  // selects the square-root rule in amm_liquidity_to_mint.
  const AmmPool pool = stored_or_zero(state.amm_pools, pair);
  const Word supply = stored_or_zero(state.lp_supplies, pair);
  ZVM_TRY(shares, amm_liquidity_to_mint(amount_a, amount_b, pool.reserve_a, pool.reserve_b, supply));
  // Without this the caller would hand over tokens and hold no share of them, for example when one
  // amount is zero.
  if (!*shares) return ztypes::err("AMM: insufficient liquidity minted");

  if (auto moved = amm_token_transfer(state, pair.a, caller, AMM_ROUTER_CONTRACT, amount_a); !moved)
    return std::move(moved).take_error();
  if (auto moved = amm_token_transfer(state, pair.b, caller, AMM_ROUTER_CONTRACT, amount_b); !moved)
    return std::move(moved).take_error();
  // All four sums are formed and tested together before the first record is written. `pool` and
  // `supply` still hold the values from before the deposit, which the share figure was based on
  // too.
  auto reserve_a = checked_add(pool.reserve_a, amount_a);
  auto reserve_b = checked_add(pool.reserve_b, amount_b);
  auto new_supply = checked_add(supply, *shares);
  // The shares go to `to`, while the tokens were taken from the caller.
  const LpKey holder{pair.a, pair.b, *to};
  auto new_share = checked_add(stored_or_zero(state.lp_balances, holder), *shares);
  if (!reserve_a || !reserve_b || !new_supply || !new_share) return kOverflow;
  set_amm_pool(state, pair, AmmPool{*reserve_a, *reserve_b});
  set_lp_balance(state, holder, *new_share);
  set_lp_supply(state, pair, *new_supply);

  EvmOutcome out = outcome(words({amount_a, amount_b, *shares}), 200000);
  out.logs.push_back(EvmLog{AMM_ROUTER_CONTRACT, {mint_topic(), address_topic(caller)}, words({amount_a, amount_b})});
  return out;
}

// Burns shares of the caller and pays the matching part of both reserves to `to`. Records are
// lowered first and tokens paid afterwards; a payment that fails is undone with the rest by the
// rollback in call_amm_router.
ztypes::Result<EvmOutcome> remove_liquidity(EvmState& state, const Address& caller, Data data) {
  ZVM_TRY(token_x, first_address_arg(data));
  ZVM_TRY(token_y, address_arg(data, 1));
  ZVM_TRY(liquidity, word_arg(data, 2));
  ZVM_TRY(min_x, word_arg(data, 3));
  ZVM_TRY(min_y, word_arg(data, 4));
  ZVM_TRY(to, address_arg(data, 5));
  ZVM_TRY(deadline, word_arg(data, 6));
  const PairKey pair = amm_pair(*token_x, *token_y);
  const Word supply = stored_or_zero(state.lp_supplies, pair);
  // Also guards the divisions by `supply` below.
  if (!supply) return ztypes::err("AMM: no liquidity");
  const LpKey holder{pair.a, pair.b, caller};
  // The iterator is kept so that the write further down happens only for a record that exists:
  // burning zero shares without holding any adds no entry.
  const auto share_it = state.lp_balances.find(holder);
  const Word share = share_it == state.lp_balances.end() ? Word{} : share_it->second;
  if (share < *liquidity) return ztypes::err("AMM: insufficient LP balance");

  const auto pool_it = state.amm_pools.find(pair);
  const AmmPool pool = pool_it == state.amm_pools.end() ? AmmPool{} : pool_it->second;
  // Rounded down, so the fraction stays with the pool: 10 of 100 shares over a reserve of 1001
  // pays 100, not 100.1.
  auto amount_a = mul_div(*liquidity, pool.reserve_a, supply);
  auto amount_b = mul_div(*liquidity, pool.reserve_b, supply);
  if (!amount_a || !amount_b) return kOverflow;
  // The minimums and the answer follow the caller's token order, so the pool-order amounts are
  // turned back before they are compared.
  const bool x_is_a = in_is_a(*token_x, *token_y);
  const Word amount_x = x_is_a ? *amount_a : *amount_b;
  const Word amount_y = x_is_a ? *amount_b : *amount_a;
  if (amount_x < *min_x || amount_y < *min_y) return ztypes::err("AMM: insufficient output amounts");
  // Shares never exceed the supply in a consistent state; a stored state that
  // says otherwise is refused rather than wrapped.
  if (supply < *liquidity || pool.reserve_a < *amount_a || pool.reserve_b < *amount_b) return kOverflow;

  if (share_it != state.lp_balances.end()) set_lp_balance(state, holder, share - *liquidity);
  // Needs no test for a stored record: the supply was found to be above zero.
  set_lp_supply(state, pair, supply - *liquidity);
  if (pool_it != state.amm_pools.end())
    set_amm_pool(state, pair, AmmPool{pool.reserve_a - *amount_a, pool.reserve_b - *amount_b});
  if (auto moved = amm_token_transfer(state, pair.a, AMM_ROUTER_CONTRACT, *to, *amount_a); !moved)
    return std::move(moved).take_error();
  if (auto moved = amm_token_transfer(state, pair.b, AMM_ROUTER_CONTRACT, *to, *amount_b); !moved)
    return std::move(moved).take_error();
  return outcome(words({amount_x, amount_y}), 200000);
}

#undef ZVM_TRY

}  // namespace

// Either order of the two tokens gives the same key, so a pair has a single pool. A token paired
// with itself gives a key with both sides equal.
PairKey amm_pair(const Address& x, const Address& y) { return y < x ? PairKey{y, x} : PairKey{x, y}; }

// Quotes one hop and changes nothing. Refusing zero input and empty reserves first also keeps the
// denominator above zero.
ztypes::Result<Word> amm_get_amount_out(const Word& amount_in, const Word& reserve_in, const Word& reserve_out) {
  if (!amount_in) return ztypes::err("AMM: insufficient input amount");
  if (!reserve_in || !reserve_out) return ztypes::err("AMM: insufficient liquidity");
  // Despite its name this is the input that counts for the trade, scaled by 1000: 997 parts are
  // priced and the other 3 stay in the pool. With 1000 in and reserves of 1000000 each, it is
  // 997000, the denominator is 1000997000, and the output is 996 after rounding down.
  const WideUint fee = WideUint(amount_in) * wide_small(997);
  const WideUint denominator = WideUint(reserve_in) * wide_small(1000) + fee;
  // Below reserve_out, so it always fits.
  return *(fee * WideUint(reserve_out) / denominator).narrow();
}

// Taking the smaller side means an unbalanced deposit earns no extra shares. With reserves 100 and
// 400, a supply of 200 and a deposit of 10 and 80, side a gives 20, side b gives 40, and 20 are
// minted.
ztypes::Result<Word> amm_liquidity_to_mint(const Word& amount_a, const Word& amount_b, const Word& reserve_a,
                                           const Word& reserve_b, const Word& supply) {
  // The root of a product of two 256-bit numbers fits in 256 bits, so narrow() has a value here. A
  // first deposit of 400 and 900 mints 600.
  if (!supply) return *isqrt(WideUint(amount_a) * WideUint(amount_b)).narrow();
  // A pool with shares but an empty side mints nothing rather than divide by 0.
  if (!reserve_a || !reserve_b) return Word{};
  const WideUint by_a = WideUint(amount_a) * WideUint(supply) / WideUint(reserve_a);
  const WideUint by_b = WideUint(amount_b) * WideUint(supply) / WideUint(reserve_b);
  // The minimum is chosen before narrowing, so one side may exceed 256 bits as long as the other
  // fits.
  auto shares = (by_b < by_a ? by_b : by_a).narrow();
  if (!shares) return kOverflow;
  return *shares;
}

// Also what limits pools to the two built-in tokens: add_liquidity must get both deposits through
// here before it writes a pool record.
ztypes::Status amm_token_transfer(EvmState& state, const Address& token, const Address& from, const Address& to,
                                  const Word& amount) {
  if (token == WZANVO_CONTRACT)
    return token_move(state, kWzanvoToken, from, to, amount, "WZANVO: insufficient balance for AMM transfer");
  if (token == ZWBTC_CONTRACT)
    return token_move(state, kZwbtcToken, from, to, amount, "zWBTC: insufficient balance for AMM transfer");
  return ztypes::err("Unknown token for AMM: 0x" + ztypes::hex_encode(token));
}

ztypes::Result<EvmOutcome> call_amm_router(EvmState& state, const Address& caller, std::span<const std::uint8_t> data,
                                           const Word& value) {
  // Taken before anything can change, and closed by exactly one commit or rollback below.
  const EvmCheckpoint cp = evm_checkpoint(state);
  // Wrapped in a lambda so that each early return, refusals included, still passes through the
  // commit or rollback.
  auto answer = [&]() -> ztypes::Result<EvmOutcome> {
    if (data.size() < 4) return ztypes::err("Router: no selector");
    const std::uint32_t selector =
        (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) | (std::uint32_t{data[2]} << 8) | data[3];
    namespace sel = router_selector;
    // Decided before the dispatch, so an unknown selector sent with value is refused as not
    // payable.
    if (value && selector != sel::swap_exact_eth_for_tokens) return ztypes::err("Router: function is not payable");
    switch (selector) {
      case sel::get_reserves:
        return get_reserves(state, data);
      case sel::weth:
        return outcome(address_word(WZANVO_CONTRACT), 3000);
      case sel::factory:
        // The router names itself as factory, since it keeps the pools itself.
        return outcome(address_word(AMM_ROUTER_CONTRACT), 3000);
      case sel::get_amounts_out:
        return get_amounts_out(state, data);
      case sel::swap_exact_tokens_for_tokens:
        return swap_exact_tokens_for_tokens(state, caller, data);
      case sel::swap_exact_eth_for_tokens:
        return swap_exact_eth_for_tokens(state, caller, data, value);
      case sel::add_liquidity:
        return add_liquidity(state, caller, data);
      case sel::remove_liquidity:
        return remove_liquidity(state, caller, data);
      default:
        return ztypes::err("Router: unknown selector 0x" + selector_hex(selector));
    }
  }();
  if (answer)
    evm_commit(state, cp);
  else
    evm_rollback(state, cp);
  return answer;
}

}  // namespace zvm
