// A thousand random call sequences on the two tokens and the router through
// their entries, each step compared with a reference model written here from
// the contracts' tables in arbitrary-precision integers: the answer (or the
// refusal text), then every balance, allowance, supply, reserve and share,
// and the saved document against a fresh one.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include "amm_reference.hpp"
#include "builtins_fixture.hpp"
#include "storage/memory_store.hpp"
#include "zcore/zvm/evm_store.hpp"

namespace zvm::test {
namespace {

namespace tsel = token_selector;
namespace rsel = router_selector;

// Largest value a 256-bit word can hold. It is the ceiling for balances, supplies, reserves and
// minted shares, and as an allowance it means unlimited: model_transfer does not reduce an
// allowance equal to it.
const cpp_int kMax = (cpp_int(1) << 256) - 1;

using Pair = std::pair<Address, Address>;
using Lp = std::tuple<Address, Address, Address>;

// The reference: plain maps, whole-copy atomicity (a failed call's copy is dropped).
struct Model {
  // A zero entry and a missing entry are different here, because describe prints each stored
  // entry. The model must therefore create and keep zero entries exactly where the engine does.
  std::map<Address, cpp_int> balances[2];  // 0: WZANVO, 1: zWBTC
  // Keyed by (owner, spender).
  std::map<Pair, cpp_int> allowances[2];
  cpp_int supply[2];
  // Keyed by the pair as ordered() returns it; the first reserve belongs to the lower address.
  std::map<Pair, std::pair<cpp_int, cpp_int>> pools;
  std::map<Lp, cpp_int> shares;
  std::map<Pair, cpp_int> share_supply;
  // Not filled by observe and not printed by describe, so the test has to insert the same minters
  // on both sides.
  std::set<Address> minters;
  // Running total of what withdrawals pay out in native coins. EvmState does not carry it into
  // observe, so the test compares it separately.
  cpp_int native_credited = 0;

  // Reads without inserting; operator[] would leave a zero entry that shows up in the comparison.
  static cpp_int get(const std::map<Address, cpp_int>& m, const Address& a) {
    auto it = m.find(a);
    return it == m.end() ? cpp_int(0) : it->second;
  }
};

// When error is set, output is empty. An empty output without an error is a success whose returned
// bytes the test does not compare, as with deposit and withdraw.
struct Answer {
  std::optional<std::string> error;
  std::vector<cpp_int> output;  // words
};

const char* label(int t) { return t == 0 ? "WZANVO" : "zWBTC"; }
// The result indexes the two-element arrays in Model, so -1 has to be ruled out before use, as
// model_move does.
int token_index(const Address& a) { return a == WZANVO_CONTRACT ? 0 : a == ZWBTC_CONTRACT ? 1 : -1; }
// Equal addresses come back as a self-pair, which is a valid pool key.
Pair ordered(const Address& x, const Address& y) { return y < x ? Pair{y, x} : Pair{x, y}; }

// The order of checks decides which text is reported: balance first, then allowance, then
// overflow. It may return an error after changing the model, so call it on a copy that is dropped
// on failure.
std::optional<std::string> model_transfer(Model& m, int t, const Address& caller, const Address& from,
                                          const Address& to, const cpp_int& amount) {
  if (Model::get(m.balances[t], from) < amount) return std::string(label(t)) + ": insufficient balance";
  if (caller != from) {
    // operator[] inserts a zero allowance if there was none. A transferFrom of amount 0 by a
    // stranger succeeds and keeps that entry, and the engine is expected to hold it too.
    cpp_int& allowed = m.allowances[t][{from, caller}];
    if (allowed != kMax) {
      if (allowed < amount) return std::string(label(t)) + ": allowance exceeded";
      allowed -= amount;
    }
  }
  // The debit comes before the recipient is read, so a transfer to oneself balances out: with 100
  // held and 30 sent, 70 is written and then 70 + 30 = 100.
  if (m.balances[t].count(from)) m.balances[t][from] -= amount;
  const cpp_int raised = Model::get(m.balances[t], to) + amount;
  if (raised > kMax) return std::string(label(t)) + ": amount overflow";
  m.balances[t][to] = raised;
  return std::nullopt;
}

// Raises the balance and the supply together, after checking both sums, so a refusal here changes
// nothing.
std::optional<std::string> model_credit(Model& m, int t, const Address& holder, const cpp_int& amount) {
  const cpp_int raised = Model::get(m.balances[t], holder) + amount;
  if (raised > kMax || m.supply[t] + amount > kMax) return std::string(label(t)) + ": amount overflow";
  m.balances[t][holder] = raised;
  m.supply[t] += amount;
  return std::nullopt;
}

// The router's way of moving tokens: no allowance is consulted, and the refusal texts differ from
// those of model_transfer.
std::optional<std::string> model_move(Model& m, const Address& token, const Address& from, const Address& to,
                                      const cpp_int& amount) {
  const int t = token_index(token);
  if (t < 0) return "Unknown token for AMM: 0x" + ztypes::hex_encode(token);
  if (Model::get(m.balances[t], from) < amount)
    return std::string(label(t)) + ": insufficient balance for AMM transfer";
  // A move to oneself must be handled apart, since the sum below reads the recipient before the
  // debit: 100 held and 30 moved would end as 130. The balance stays as it is, but a missing entry
  // is created as zero.
  if (from == to) {
    m.balances[t].try_emplace(to, 0);
    return std::nullopt;
  }
  const cpp_int raised = Model::get(m.balances[t], to) + amount;
  if (raised > kMax) return std::string(label(t)) + ": amount overflow";
  if (m.balances[t].count(from)) m.balances[t][from] -= amount;
  m.balances[t][to] = raised;
  return std::nullopt;
}

// Reserves of (in, out) oriented so the first belongs to `in`; a self-pair reads (a, b).
std::pair<cpp_int, cpp_int> oriented(const Model& m, const Address& in, const Address& out) {
  // A missing pool reads as zero reserves and goes on to the quote, which then decides the
  // refusal.
  auto it = m.pools.find(ordered(in, out));
  if (it == m.pools.end()) return {0, 0};
  return out < in ? std::pair{it->second.second, it->second.first} : it->second;
}

// Quotes all hops from the model as it stands, without changing it, so a path that crosses one
// pool twice sees the same reserves both times. A one-token path yields just the input amount.
std::optional<std::string> path_amounts(const Model& m, const std::vector<Address>& path, const cpp_int& in,
                                        std::vector<cpp_int>& amounts) {
  amounts = {in};
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    auto [rin, rout] = oriented(m, path[k], path[k + 1]);
    cpp_int out;
    if (auto e = reference_amount_out(amounts.back(), rin, rout, out)) return e;
    amounts.push_back(out);
  }
  return std::nullopt;
}

// Takes the input from the payer, shifts the reserves hop by hop, then pays the output. Tokens in
// between change reserves but no balances. With a one-token path no pool is touched and the amount
// passes through the router to the recipient. Changes made before a late refusal stay in the copy,
// which the caller drops.
std::optional<std::string> settle(Model& m, const std::vector<Address>& path, const std::vector<cpp_int>& amounts,
                                  const Address& payer, const Address& to) {
  if (auto e = model_move(m, path.front(), payer, AMM_ROUTER_CONTRACT, amounts.front())) return e;
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    auto it = m.pools.find(ordered(path[k], path[k + 1]));
    if (it == m.pools.end()) return "AMM: pool does not exist";
    // For a self-pair this is true, so the input goes to the first reserve and the output leaves
    // the second, matching oriented().
    const bool in_is_a = !(path[k + 1] < path[k]);
    cpp_int& rin = in_is_a ? it->second.first : it->second.second;
    cpp_int& rout = in_is_a ? it->second.second : it->second.first;
    rin += amounts[k];
    // The output reserve can run short because the quotes ignore earlier hops. On a self-pool of
    // 4000/4000, an input of 100000 through two hops quotes 3845 and then 1957, together more than
    // the 4000 available.
    if (rin > kMax || rout < amounts[k + 1]) return "AMM: arithmetic overflow";
    rout -= amounts[k + 1];
  }
  // This can still be refused: the router is one of the random callers and may have transferred
  // away tokens that its reserves count.
  return model_move(m, path.back(), AMM_ROUTER_CONTRACT, to, amounts.back());
}

// One random call, described for both sides.
struct Step {
  // Used in failure messages only; it does not affect the call.
  std::string what;
  Address target{};
  Address caller{};
  Bytes data;
  // Native coins attached to the call; zero except for deposit and swapExactETHForTokens.
  Word value;
  // Applies the same call to the model. The lambdas capture their arguments by value, because they
  // run after the whole sequence has been generated.
  std::function<Answer(Model&)> model;
};

class Generator {
 public:
  // The draws depend on the seed alone, so the sequence number in a failure message is enough to
  // replay that sequence.
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // One draw in ten gives the router itself, which brings in moves from the router to itself and
  // lets its own balance be spent. addr(7) is the account the test makes a minter.
  Address actor() {
    static const Address actors[] = {addr(1), addr(2), addr(3), addr(4), addr(7), AMM_ROUTER_CONTRACT};
    return actors[pick(10) == 0 ? 5 : pick(5)];
  }
  Address token() { return pick(2) ? WZANVO_CONTRACT : ZWBTC_CONTRACT; }
  // Five draws in twenty are boundary or full-width values, three are below 100000 and twelve
  // below 3000. With starting funds of at least 20000 per actor and token, the small ones mostly
  // pass the balance checks. The values 2^128 and 2^128 - 1 lie on the two sides of the native
  // credit limit in withdraw.
  cpp_int amount() {
    switch (pick(20)) {
      case 0: return 0;
      case 1: return kMax;
      case 2: return cpp_int(1) << 128;
      case 3: return (cpp_int(1) << 128) - 1;
      case 4: return big(Word(rng_(), rng_(), rng_(), rng_()));
      case 5: case 6: case 7: return pick(100'000);
      default: return pick(3000);
    }
  }
  // Gives 0 to n - 1; n must not be zero.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  // The amount travels as the attached value, not as an argument. A bare deposit sends empty call
  // data.
  static Step deposit(const Address& caller, const cpp_int& v, bool bare) {
    return {"deposit", WZANVO_CONTRACT, caller, bare ? Bytes{} : calldata(tsel::deposit), word_of(v),
            [=](Model& m) -> Answer {
              // Empty data counts as a deposit only when coins come with it. This check must
              // precede the next one, which would report the other text for the same zero value.
              if (bare && v == 0) return {"Invalid WZANVO call: no selector", {}};
              if (v == 0) return {"WZANVO: cannot deposit 0", {}};
              if (auto e = model_credit(m, 0, caller, v)) return {e, {}};
              return {};
            }};
  }

  // Authorisation is checked before the amount, so an unauthorised caller gets that refusal even
  // for an amount that would overflow. Minting zero succeeds and leaves a zero balance entry.
  static Step mint(const Address& caller, const Address& to, const cpp_int& a) {
    return {"mint", ZWBTC_CONTRACT, caller, calldata(tsel::mint, {to, word_of(a)}), Word{},
            [=](Model& m) -> Answer {
              if (!m.minters.count(caller)) return {"zWBTC: caller is not authorised to mint", {}};
              if (auto e = model_credit(m, 1, to, a)) return {e, {}};
              return {{}, {1}};
            }};
  }

  // Both minimums and the deadline are sent as zero, so the refusals the model knows come from the
  // share count and the token moves.
  static Step add_liquidity(const Address& caller, const Address& x, const Address& y, const cpp_int& dx,
                            const cpp_int& dy, const Address& to) {
    return {"addLiquidity", AMM_ROUTER_CONTRACT, caller,
            calldata(rsel::add_liquidity, {x, y, word_of(dx), word_of(dy), 0, 0, to, 0}), Word{},
            [=](Model& m) -> Answer {
              const Pair key = ordered(x, y);
              const bool x_is_a = !(y < x);
              // Puts the amounts into pool order. Naming zWBTC first with 400 and WZANVO second
              // with 900 gives a = 900 and b = 400, as WZANVO sorts lower.
              const cpp_int a = x_is_a ? dx : dy, b = x_is_a ? dy : dx;
              auto pool = m.pools.count(key) ? m.pools[key] : std::pair<cpp_int, cpp_int>{0, 0};
              const cpp_int supply = m.share_supply.count(key) ? m.share_supply[key] : 0;
              const cpp_int minted = reference_shares(a, b, pool.first, pool.second, supply);
              if (minted > kMax) return {"AMM: arithmetic overflow", {}};
              // The share count is judged before tokens move, so a caller who lacks the tokens as
              // well still gets this text.
              if (minted == 0) return {"AMM: insufficient liquidity minted", {}};
              // The lower token moves first, which fixes the text when the caller is short of
              // both. For a self-pair the two moves draw on one balance: with 5000 held and 4000 +
              // 4000 wanted, the second is refused.
              if (auto e = model_move(m, key.first, caller, AMM_ROUTER_CONTRACT, a)) return {e, {}};
              if (auto e = model_move(m, key.second, caller, AMM_ROUTER_CONTRACT, b)) return {e, {}};
              m.pools[key] = {pool.first + a, pool.second + b};
              m.shares[{key.first, key.second, to}] += minted;
              m.share_supply[key] = supply + minted;
              // The amounts are returned in pool order, not in the order the caller named the
              // tokens; removeLiquidity answers in call order.
              return {{}, {a, b, minted}};
            }};
  }

  /// Funds every actor in both tokens and opens the pools, so later random
  /// calls succeed often enough to exercise the moving paths.
  std::vector<Step> prologue() {
    // Funding must come first, because the liquidity steps spend it. This yields 12 or 13 steps.
    std::vector<Step> steps;
    for (std::uint8_t who : {1, 2, 3, 4, 7}) {
      steps.push_back(deposit(addr(who), 20'000 + pick(20'000), false));
      steps.push_back(mint(addr(7), addr(who), 20'000 + pick(20'000)));
    }
    // The payer is addr(1) but the shares go to addr(2), so removals by the payer start out
    // refused.
    steps.push_back(add_liquidity(addr(1), WZANVO_CONTRACT, ZWBTC_CONTRACT, 5000 + pick(5000), 5000 + pick(5000), addr(2)));
    // Takes at most 4000 + 8999 = 12999 WZANVO from addr(3), which has at least 20000.
    steps.push_back(add_liquidity(addr(3), WZANVO_CONTRACT, WZANVO_CONTRACT, 4000, 4000 + pick(5000), addr(3)));
    if (pick(2)) steps.push_back(add_liquidity(addr(4), ZWBTC_CONTRACT, ZWBTC_CONTRACT, 3000 + pick(5000), 3000, addr(4)));
    return steps;
  }

  // Thirteen equal slots; deposits, transfers and token swaps hold two each. All random values are
  // drawn here, before the lambda is built, so running the model uses no randomness.
  Step next() {
    const Address caller = actor();
    switch (pick(13)) {
      case 0: case 1:  // deposit, with or without the selector
        return deposit(caller, pick(4) == 0 ? amount() : cpp_int(pick(5000)), pick(2));
      case 2: {
        const cpp_int a = amount();
        return {"withdraw", WZANVO_CONTRACT, caller, calldata(tsel::withdraw, {word_of(a)}), Word{},
                [=](Model& m) -> Answer {
                  // Balance is tested before the 2^128 limit, so the second refusal needs a holder
                  // who really owns that much.
                  if (Model::get(m.balances[0], caller) < a) return {"WZANVO: insufficient balance", {}};
                  if (a >= (cpp_int(1) << 128)) return {"WZANVO: amount overflow for native credit", {}};
                  // Withdrawing zero without a balance entry succeeds and must not create one.
                  if (m.balances[0].count(caller)) m.balances[0][caller] -= a;
                  m.supply[0] -= a;
                  m.native_credited += a;
                  return {};
                }};
      }
      case 3:
        // Just addr(7) may mint, so most of these calls test the refusal.
        return mint(caller, actor(), amount());
      case 4: case 5: {
        const Address tok = token(), to = actor();
        const cpp_int a = amount();
        const int t = token_index(tok);
        return {"transfer", tok, caller, calldata(tsel::transfer, {to, word_of(a)}), Word{},
                [=](Model& m) -> Answer {
                  if (auto e = model_transfer(m, t, caller, caller, to, a)) return {e, {}};
                  return {{}, {1}};
                }};
      }
      case 6: {
        // When the caller and from coincide, no allowance is needed or used up.
        const Address tok = token(), from = actor(), to = actor();
        const cpp_int a = amount();
        const int t = token_index(tok);
        return {"transferFrom", tok, caller, calldata(tsel::transfer_from, {from, to, word_of(a)}), Word{},
                [=](Model& m) -> Answer {
                  if (auto e = model_transfer(m, t, caller, from, to, a)) return {e, {}};
                  return {{}, {1}};
                }};
      }
      case 7: {
        const Address tok = token(), spender = actor();
        // At least a third of approvals are unlimited, so transferFrom meets both the reduced and
        // the untouched kind of allowance.
        const cpp_int a = pick(3) == 0 ? kMax : amount();
        const int t = token_index(tok);
        return {"approve", tok, caller, calldata(tsel::approve, {spender, word_of(a)}), Word{},
                [=](Model& m) -> Answer {
                  // Overwrites the earlier allowance and needs no balance, so the model has no
                  // refusal here.
                  m.allowances[t][{caller, spender}] = a;
                  return {{}, {1}};
                }};
      }
      case 8: {
        // About 60% of draws name one token twice: one in five by force, and half of the rest by
        // chance.
        const Address x = token(), y = pick(5) == 0 ? x : token();
        return add_liquidity(caller, x, y, pick(3000) + 1, pick(3000) + 1, actor());
      }
      case 9: {
        const Address x = token(), y = pick(5) == 0 ? x : token(), to = actor();
        // Mostly small next to the thousands of shares opened in the prologue, so that pools are
        // seldom emptied at once.
        const cpp_int liquidity = pick(4) == 0 ? amount() : cpp_int(pick(800));
        const cpp_int min_x = pick(3) == 0 ? cpp_int(pick(500)) : 0, min_y = pick(3) == 0 ? cpp_int(pick(500)) : 0;
        return {"removeLiquidity", AMM_ROUTER_CONTRACT, caller,
                calldata(rsel::remove_liquidity, {x, y, word_of(liquidity), word_of(min_x), word_of(min_y), to, 0}),
                Word{}, [=](Model& m) -> Answer {
                  const Pair key = ordered(x, y);
                  const cpp_int supply = m.share_supply.count(key) ? m.share_supply[key] : 0;
                  // Covers a pair that was never opened and one whose shares are all burned, and
                  // keeps the divisions below from dividing by zero.
                  if (supply == 0) return {"AMM: no liquidity", {}};
                  const Lp holder{key.first, key.second, caller};
                  const cpp_int share = m.shares.count(holder) ? m.shares[holder] : 0;
                  if (share < liquidity) return {"AMM: insufficient LP balance", {}};
                  auto pool = m.pools.count(key) ? m.pools[key] : std::pair<cpp_int, cpp_int>{0, 0};
                  // Rounds down, and the remainder stays in the pool: 1 of 3 shares on a reserve
                  // of 10 pays 3 and leaves 7.
                  const cpp_int a = liquidity * pool.first / supply, b = liquidity * pool.second / supply;
                  const bool x_is_a = !(y < x);
                  // Back to call order, so that each minimum meets the token named with it.
                  const cpp_int ax = x_is_a ? a : b, ay = x_is_a ? b : a;
                  if (ax < min_x || ay < min_y) return {"AMM: insufficient output amounts", {}};
                  // Removing zero shares is allowed for a non-holder and must not leave a zero
                  // entry. An emptied share, supply or pool entry, by contrast, stays with its
                  // zeros.
                  if (m.shares.count(holder)) m.shares[holder] -= liquidity;
                  m.share_supply[key] -= liquidity;
                  if (m.pools.count(key)) m.pools[key] = {pool.first - a, pool.second - b};
                  // Payouts come last and may be refused when the router's balance no longer
                  // covers the reserves.
                  if (auto e = model_move(m, key.first, AMM_ROUTER_CONTRACT, to, a)) return {e, {}};
                  if (auto e = model_move(m, key.second, AMM_ROUTER_CONTRACT, to, b)) return {e, {}};
                  return {{}, {ax, ay}};
                }};
      }
      case 10: case 11: {
        std::vector<Address> path{token()};
        // One to three hops. Tokens may repeat, so paths run through self-pools and through one
        // pool several times.
        for (std::uint64_t hops = 1 + pick(3); hops > 0; --hops) path.push_back(token());
        const cpp_int in = pick(4) == 0 ? amount() : cpp_int(pick(2000));
        const cpp_int min_out = pick(3) == 0 ? cpp_int(pick(1000)) : 0;
        const Address to = actor();
        // The third word is a placeholder; with_path replaces it with the offset 5 * 32 = 160.
        std::vector<Arg> args{word_of(in), word_of(min_out), 0, to, 0};
        return {"swapExactTokensForTokens", AMM_ROUTER_CONTRACT, caller,
                with_path(rsel::swap_exact_tokens_for_tokens, args, 2, path), Word{},
                [=](Model& m) -> Answer {
                  std::vector<cpp_int> amounts;
                  // The payer's balance is not looked at until settle, so a quote or slippage
                  // refusal wins over a missing balance.
                  if (auto e = path_amounts(m, path, in, amounts)) return {e, {}};
                  if (amounts.back() < min_out) return {"AMM: insufficient output amount (slippage)", {}};
                  if (auto e = settle(m, path, amounts, caller, to)) return {e, {}};
                  // ABI form of a dynamic array: offset 32, element count, then the amounts.
                  std::vector<cpp_int> out{32, amounts.size()};
                  out.insert(out.end(), amounts.begin(), amounts.end());
                  return {{}, out};
                }};
      }
      default: {
        // One path in six starts with the wrong token to reach that refusal.
        std::vector<Address> path{pick(6) == 0 ? ZWBTC_CONTRACT : WZANVO_CONTRACT};
        // Zero to two hops: unlike the token swap, this call accepts a path of one token.
        for (std::uint64_t hops = pick(3); hops > 0; --hops) path.push_back(token());
        const cpp_int value = pick(6) == 0 ? cpp_int(0) : cpp_int(pick(2000));
        const cpp_int min_out = pick(3) == 0 ? cpp_int(pick(1000)) : 0;
        const Address to = actor();
        std::vector<Arg> args{word_of(min_out), 0, to, 0};
        return {"swapExactETHForTokens", AMM_ROUTER_CONTRACT, caller,
                with_path(rsel::swap_exact_eth_for_tokens, args, 1, path), word_of(value),
                [=](Model& m) -> Answer {
                  if (value == 0) return {"AMM: must send ZANVO to swap", {}};
                  if (path.front() != WZANVO_CONTRACT) return {"AMM: first token in path must be WZANVO", {}};
                  // The coins are wrapped for the caller before quoting, and settle then takes
                  // them from the caller like any other payment. A refused quote drops the wrap
                  // together with the copy.
                  if (auto e = model_credit(m, 0, caller, value)) return {e, {}};
                  std::vector<cpp_int> amounts;
                  if (auto e = path_amounts(m, path, value, amounts)) return {e, {}};
                  // This text has no "(slippage)" ending, unlike that of the token swap.
                  if (amounts.back() < min_out) return {"AMM: insufficient output amount", {}};
                  if (auto e = settle(m, path, amounts, caller, to)) return {e, {}};
                  std::vector<cpp_int> out{32, amounts.size()};
                  out.insert(out.end(), amounts.begin(), amounts.end());
                  return {{}, out};
                }};
      }
    }
  }

 private:
  // Shared by all draws, so adding or moving one changes everything generated after it.
  std::mt19937_64 rng_;
};

// Every persisted quantity of the engine's state in the model's shape.
Model observe(const EvmState& s) {
  // Copies the keys as the engine stores them, without sorting, so a pair stored in the wrong
  // order shows up as a difference.
  Model m;
  for (const auto& [a, v] : s.wzanvo_balances) m.balances[0][a] = big(v);
  for (const auto& [a, v] : s.zwbtc_balances) m.balances[1][a] = big(v);
  for (const auto& [k, v] : s.wzanvo_allowances) m.allowances[0][{k.a, k.b}] = big(v);
  for (const auto& [k, v] : s.zwbtc_allowances) m.allowances[1][{k.a, k.b}] = big(v);
  m.supply[0] = big(s.wzanvo_total_supply);
  m.supply[1] = big(s.zwbtc_total_supply);
  for (const auto& [k, p] : s.amm_pools) m.pools[{k.a, k.b}] = {big(p.reserve_a), big(p.reserve_b)};
  for (const auto& [k, v] : s.lp_balances) m.shares[{k.token_a, k.token_b, k.holder}] = big(v);
  for (const auto& [k, v] : s.lp_supplies) m.share_supply[{k.a, k.b}] = big(v);
  return m;
}

// Text rather than map equality, so that a failed comparison shows the differing entries. The maps
// are sorted, which makes equal models print equally.
std::string describe(const Model& m) {
  std::string out;
  for (int t = 0; t < 2; ++t) {
    out += std::string(label(t)) + " supply " + m.supply[t].str() + "\n";
    for (const auto& [a, v] : m.balances[t]) out += "  " + ztypes::hex_encode(a) + " " + v.str() + "\n";
    for (const auto& [k, v] : m.allowances[t])
      out += "  allow " + ztypes::hex_encode(k.first) + "/" + ztypes::hex_encode(k.second) + " " + v.str() + "\n";
  }
  for (const auto& [k, p] : m.pools)
    out += "pool " + ztypes::hex_encode(k.first) + "/" + ztypes::hex_encode(k.second) + " " + p.first.str() + " " +
           p.second.str() + "\n";
  for (const auto& [k, v] : m.shares) out += "share " + ztypes::hex_encode(std::get<2>(k)) + " " + v.str() + "\n";
  for (const auto& [k, v] : m.share_supply) out += "shares " + v.str() + "\n";
  return out;
}

TEST(BuiltinsDifferential, RandomSequencesAgreeWithTheModel) {
  std::size_t successes = 0, refusals = 0;
  for (std::uint64_t seq = 0; seq < 1000; ++seq) {
    Generator gen(seq);
    EvmState s = new_evm_state();
    Model model;
    // No step grants minting rights, so both sides need the minter before the prologue runs.
    s.zwbtc_minters.insert(addr(7));
    model.minters.insert(addr(7));
    cpp_int native_credited = 0;
    // Stored step by step as the chain stores blocks: only what changed, and
    // a refused call's rolled-back changes; reading the records back must
    // always give the state.
    storage::MemoryStore store;
    // With everything marked, the first batch can carry the whole starting state and not just what
    // step 0 changed.
    mark_all_evm_changed(s);
    std::vector<Step> steps = gen.prologue();
    // Together with the prologue this makes 52 or 53 calls per sequence, over 52000 in the whole
    // test.
    for (int i = 0; i < 40; ++i) steps.push_back(gen.next());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      Step& step = steps[i];
      // The model functions may fail halfway, so they work on a copy that replaces the model only
      // on success.
      Model attempt = model;
      const Answer expected = step.model(attempt);
      if (!expected.error) model = std::move(attempt);

      EvmTxInput in;
      in.caller = step.caller;
      in.target = step.target;
      in.value = step.value;
      in.data = step.data;
      in.gas_limit = 1'000'000;
      auto got = call_builtin(s, in);
      const std::string where = "sequence " + std::to_string(seq) + " step " + std::to_string(i) + " " + step.what;
      if (expected.error) {
        ++refusals;
        ASSERT_FALSE(got.ok()) << where << ": expected " << *expected.error;
        ASSERT_EQ(got.error(), *expected.error) << where;
      } else {
        ++successes;
        ASSERT_TRUE(got.ok()) << where << ": " << got.error();
        // An empty expectation skips the output check for calls such as deposit and withdraw.
        if (!expected.output.empty()) {
          std::vector<cpp_int> words;
          for (const Word& w : words_of(got->output)) words.push_back(big(w));
          ASSERT_EQ(words, expected.output) << where;
        }
        // call_builtin moves no coins, so what the contract asks to be paid out is added up here.
        for (const auto& credit : got->native_credits) native_credited += big(credit.amount);
      }
      const Model seen = observe(s);
      // Also runs after a refusal, where the engine must show the state from before the call.
      ASSERT_EQ(describe(seen), describe(model)) << where;
      ASSERT_EQ(native_credited, model.native_credited) << where;
      zcore::WriteBatch batch;
      put_evm_changes(s, batch);
      ASSERT_TRUE(store.write(batch).ok());
      // Must follow the successful write; clearing the marks earlier would lose changes that never
      // reached the store.
      evm_changes_stored(s);
      // Steps 0, 3, 6 and so on are read back into a fresh state. The store accumulates, so
      // changes written in between are covered by the next reload.
      if (i % 3 == 0) {
        EvmState loaded = new_evm_state();
        ASSERT_TRUE(load_evm_records(loaded, store).ok()) << where;
        ASSERT_EQ(describe(observe(loaded)), describe(observe(s))) << where;
      }
    }
  }
  // Both outcomes are well exercised (a generator that only ever fails would prove little).
  EXPECT_GT(successes, 10'000u);
  EXPECT_GT(refusals, 5'000u);
}

}  // namespace
}  // namespace zvm::test
