// The "/api" read routes: balance, history, staking, validators, bridge
// quote, network status, supported chains, health, chain information and the
// block and transaction listings. All come from running figures, the address
// index and the newest held blocks; none walks the whole chain.
#include <algorithm>
#include <chrono>

#include "config/network.hpp"
#include "util/mutex.hpp"
#include "zapi/rest/address_normaliser.hpp"
#include "zapi/rest/basic_answers.hpp"
#include "zapi/answers/chain_figures.hpp"
#include "zapi/rest/chain_api_routes.hpp"
#include "zapi/rpc/bridge_methods.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/eth_views.hpp"
#include "zapi/rest/bodies.hpp"
#include "zapi/rest/rest_common.hpp"
#include "node/read_indexes.hpp"
#include "zcore/chain_settings.hpp"
#include "zcore/zchain/stake_views.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "ztypes/amount_codec.hpp"
#include "ztypes/uint256.hpp"
#include "ztypes/zsign.hpp"

namespace zapi::chain_api {

namespace {

using rest::json;
using ztypes::Amount;

// Also the divisor of the overflow guards in rest_address_history, so it must not be 0.
constexpr std::uint64_t kHistoryPage = 20;
constexpr std::size_t kListedBlocks = 20;
constexpr std::size_t kListedTxBlocks = 50;
static_assert(kListedTxBlocks <= node::kTxIdBlocks, "the listing's blocks have their ids kept");
// Tested before each block and not inside one, so the last block is listed whole: 49 rows followed
// by a block of 10 transactions give 59.
constexpr std::size_t kListedTxRows = 50;

// An address without an EVM form gives an empty text, so the answers keep their evm fields in
// either case.
std::string evm_form(std::string_view address) {
  auto evm = ztypes::native_to_evm_address(address);
  return evm ? *evm : std::string();
}

std::string coin_text(Amount units) { return ztypes::amount_to_coin_text(units); }

// Decimal digits of a sum that may pass 128 bits. Values below 2^128 - 1 take the ordinary amount
// text; the rest are divided by ten until nothing is left.
std::string wide_digits(ztypes::uint256 value) {
  if (value.fits_u64() || value < ztypes::uint256::from_u128(~Amount{0}))
    return ztypes::amount_to_text(value.low_u128());
  std::string digits;
  const ztypes::uint256 ten(10);
  // Zero has already returned above; here it would leave the text empty. Digits come out lowest
  // first, hence the insertion at the front.
  while (value) {
    digits.insert(digits.begin(), static_cast<char>('0' + (value % ten).low()));
    value = value / ten;
  }
  return digits;
}

// The first `count` characters of a UTF-8 text, never cut inside one.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // Each turn takes one lead byte and then its continuation bytes (10xxxxxx). With count 2, "aéb"
  // gives "aé", which is three bytes; a text with fewer characters comes back whole.
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

}  // namespace

// Balance and stakes are read in one with_chain call, so both belong to the same chain state; the
// text is made afterwards, outside it.
zapi::http::Response rest_wallet_balance(const ApiRequest& request) {
  const std::string address = normalize_to_native_address(request.param("address"));
  struct Figures {
    Amount balance = 0;
    ztypes::uint256 staked = 0;
  };
  const Figures figures = with_chain(*request.state, [&](const zchain::Blockchain& chain) {
    Figures out;
    out.balance = zchain::balance_of(chain, address);
    // Wide sum: many stakes of one staker can pass 2^128.
    for (const auto& stake : chain.staking.stakes)
      if (stake.staker == address) out.staked = out.staked + ztypes::uint256::from_u128(stake.amount);
    return out;
  });
  const std::string staked_digits = wide_digits(figures.staked);
  // Places the decimal point by text, 18 digits from the right, because the sum may be too wide
  // for an Amount. "1500000000000000000" splits into "1" and "500000000000000000" and ends as
  // "1.5". 50000000000000000 has only 17 digits, so one zero is put in front and it ends as
  // "0.05".
  std::string whole = staked_digits.size() > 18 ? staked_digits.substr(0, staked_digits.size() - 18) : "0";
  std::string fraction = staked_digits.size() > 18 ? staked_digits.substr(staked_digits.size() - 18)
                                                   : std::string(18 - staked_digits.size(), '0') + staked_digits;
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // A fraction of zeros only has been trimmed to nothing, so whole coins carry no point and no
  // stake at all reads "0".
  const std::string staked_coins = fraction.empty() ? whole : whole + "." + fraction;
  // The onChain field holds the staked coins with their decimal point, while staked_raw holds the
  // same sum in base units.
  return json_response(200, json{{"address", address},
                                 {"balance", coin_text(figures.balance)},
                                 {"balance_formatted", coin_text(figures.balance) + " ZANVO"},
                                 {"balance_raw", ztypes::amount_to_text(figures.balance)},
                                 {"evm_address", evm_form(address)},
                                 {"onChain", staked_coins},
                                 {"staked_raw", staked_digits}});
}

// Pages through the address index, newest block first, and reads the transactions themselves from
// the held blocks. The index gives only block sequences and places, so both must be read under the
// same chain lock.
zapi::http::Response rest_address_history(const ApiRequest& request) {
  auto page_read = rest::query_u64(request.query_pairs(), "page");
  if (auto* refused = std::get_if<BodyRefusal>(&page_read)) return refusal_response(*refused);
  std::uint64_t page = std::get<std::optional<std::uint64_t>>(page_read).value_or(1);
  // Page 0 and a missing page both mean the first page; the subtraction below relies on page being
  // at least 1.
  if (page == 0) page = 1;
  const std::string address = normalize_to_native_address(request.param("address"));
  auto& tables = *request.state->indexes;

  struct Page {
    std::uint64_t total = 0;
    json rows = json::array();
  };
  Page result = with_chain(*request.state, [&](const zchain::Blockchain& chain) {
    Page out;
    // Locked inside with_chain, in the order RestTables asks for; taking the two locks the other
    // way round elsewhere could deadlock. The list pointer below is good only while this lock is
    // held.
    util::MutexLock index_lock(tables.mu);
    const auto* list = tables.addresses.find(address);
    // An address the index does not know is no error: the answer has a total of 0 and no rows.
    if (!list) return out;
    out.total = list->size();
    // Newest first: position k of the walk is entry total - 1 - k.
    const std::uint64_t skip = page - 1;
    // The division guards the product: a huge page would otherwise wrap round and show some early
    // page. With 45 entries page 3 covers positions 40 to 44, and page 4 starts at 60 and returns
    // no rows but keeps the total.
    if (skip > UINT64_MAX / kHistoryPage || skip * kHistoryPage >= out.total) return out;
    const std::uint64_t first = skip * kHistoryPage;
    const std::uint64_t last = std::min(out.total, first + kHistoryPage);
    // Compares the block alone, so that all entries of one block count as equal and the searches
    // below find them as one group. The list must be in ascending block order for this.
    const auto by_block = [](const node::TxPosition& a, const node::TxPosition& b) {
      return a.block_sequence < b.block_sequence;
    };
    for (std::uint64_t k = first; k < last; ++k) {
      // The walk takes blocks newest first and a block's transactions in
      // their order: find the block of walk position k, then its place there.
      const node::TxPosition& probe = (*list)[out.total - 1 - k];
      // Take entries of blocks 5, 5, 7, 7, 7. For k = 0 the probe is entry 4, the group of block 7
      // is entries 2 to 4 and starts at walk position 0, so entry 2 is shown. For k = 3 the probe
      // is entry 1, the group of block 5 starts at walk position 3, and entry 0 is shown.
      const auto lo = std::lower_bound(list->begin(), list->end(), probe, by_block);
      const auto hi = std::upper_bound(lo, list->end(), probe, by_block);
      // The entries from hi to the end belong to newer blocks and have been walked before this
      // group; their number is its first walk position.
      const std::uint64_t group_start = out.total - static_cast<std::uint64_t>(hi - list->begin());
      const node::TxPosition& at = *(lo + static_cast<std::ptrdiff_t>(k - group_start));
      const zblock::ZBlock& block = zchain::held_block_at_sequence(chain, at.block_sequence);
      // The place is not checked against the block, so the index has to be kept in step with the
      // blocks it names.
      const ztx::ZTx& tx = block.transactions[at.position];
      std::string direction = "self";
      std::string counterparty = address;
      // When sender and receiver are the same, the defaults stand. Otherwise whoever is not the
      // sender is taken as the receiver, which relies on the index listing only transactions of
      // this address.
      if (tx.sender != tx.receiver) {
        direction = tx.sender == address ? "sent" : "received";
        counterparty = tx.sender == address ? tx.receiver : tx.sender;
      }
      out.rows.push_back(json{{"amount", ztypes::amount_to_text(tx.amount)},
                              {"block_height", block.index},
                              {"counterparty", counterparty},
                              {"counterparty_evm", evm_form(counterparty)},
                              {"direction", direction},
                              {"fee", ztypes::amount_to_text(tx.fee)},
                              {"timestamp", answers::answer_timestamp(block.timestamp)},
                              {"tx_id", ztx::hash_tx(tx)}});
    }
    return out;
  });
  // The same overflow guard as above. With 45 entries page 2 has more, as 40 < 45, and page 3 has
  // not; with exactly 40 entries page 2 is the last.
  const bool has_more = page <= UINT64_MAX / kHistoryPage && page * kHistoryPage < result.total;
  return json_response(200, json{{"address", address},
                                 {"evm_address", evm_form(address)},
                                 {"has_more", has_more},
                                 {"page", page},
                                 {"per_page", kHistoryPage},
                                 {"total_transactions", result.total},
                                 {"transactions", std::move(result.rows)}});
}

zapi::http::Response rest_validators(const ApiRequest& request) {
  json rows = with_chain(*request.state, [&](const zchain::Blockchain& chain) {
    json out = json::array();
    // A chain without a validator set answers with an empty list instead of a refusal.
    if (!chain.validators) return out;
    for (const auto& address : zchain::validator_addresses(*chain.validators))
      out.push_back(json{{"active", true}, {"address", address}, {"evm_address", evm_form(address)}});
    return out;
  });
  return json_response(200, json{{"validators", std::move(rows)}});
}

zapi::http::Response rest_staking_info(const ApiRequest& request) {
  // A map: a repeated key keeps its last value.
  std::optional<std::string> staker;
  // Differs from the history's page field, where a repeated key is refused.
  for (const auto& [key, value] : request.query_pairs())
    if (key == "address") staker = normalize_to_native_address(value);
  json answer = with_chain(*request.state, [&](const zchain::Blockchain& chain) {
    json stakes = json::array();
    // The position carries the place in the stakes from one call to the next, and the first empty
    // view ends the loop.
    std::size_t position = 0;
    while (auto view = zchain::stake_status_list_json(chain, position, staker)) stakes.push_back(std::move(*view));
    // The total is taken over the whole chain, even when the stakes are asked for one staker.
    return json{{"pools", json::array({std::string(kGenesisPool)})},
                {"stakes", std::move(stakes)},
                {"total_staked", ztypes::amount_to_text(zchain::staked_total(chain))}};
  });
  return json_response(200, answer);
}

// Only reads: the chain is passed as const, and a quote reserves nothing. A body that does not
// read is refused before the chain is touched.
zapi::http::Response rest_bridge_quote(const ApiRequest& request) {
  const auto read = rest::read_body<rest::BridgeQuoteReq>(request.http);
  if (const auto* refused = std::get_if<BodyRefusal>(&read)) return refusal_response(*refused);
  const auto& body = std::get<rest::BridgeQuoteReq>(read);
  // The pool is copied out, so its JSON is built after with_chain has returned.
  const zchain::BridgePool pool = with_chain(*request.state, [](const zchain::Blockchain& chain) { return zchain::bridge_pool(chain); });
  // The estimate is the amount less 0.3 %, so 1000 gives 997; the pool's figures do not enter it.
  // The factor and the fee text are separate literals and must be changed together.
  return json_response(200, json{{"amount", body.amount},
                                 {"estimated_output", body.amount * 0.997},
                                 {"fee", "0.30%"},
                                 {"from_chain", body.fromChain},
                                 {"pool", bridge_pool_json(pool)},
                                 {"to_chain", body.toChain}});
}

zapi::http::Response rest_network_status(const ApiRequest& request) {
  // Started before with_chain, so that the latency includes the wait for the chain.
  const auto started = std::chrono::steady_clock::now();
  struct Counts {
    std::uint64_t height = 0;
    std::uint64_t transactions = 0;
    std::uint64_t latency_ms = 0;
  };
  const Counts counts = with_chain(*request.state, [&](const zchain::Blockchain& chain) {
    Counts out;
    out.height = answers::tip_index_of(chain);
    out.transactions = zchain::held_tx_total(chain);
    // Measured inside the call, after both figures are read, and cut to whole milliseconds: 0.9 ms
    // reports 0. The steady clock does not run backwards, so the unsigned cast cannot meet a
    // negative count.
    out.latency_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return out;
  });
  // The fields blockNumber and height come from one reading and cannot differ. The connected and
  // status fields are constants, not the result of a check.
  return json_response(200, json{{"blockNumber", counts.height},
                                 {"chain_id", request.state->chain_id},
                                 {"connected", true},
                                 {"consensus", "ZSSP"},
                                 {"gasPrice", eth_quantity(zcore::kBaseFeePerGas)},
                                 {"height", counts.height},
                                 {"latency", counts.latency_ms},
                                 {"network", "mainnet"},
                                 {"status", "online"},
                                 {"total_transactions", counts.transactions},
                                 {"version", "3.2.1"}});
}

zapi::http::Response rest_supported_chains(const ApiRequest& request) {
  // A fixed list that needs no chain access; only the chain id comes from the node's state.
  return json_response(
      200, json{{"chains", json::array({json{{"chain_id", request.state->chain_id},
                                             {"id", "zanvo"},
                                             {"name", "Zanvo Network"},
                                             {"native", true}},
                                        json{{"bridge", true}, {"id", "bitcoin"}, {"name", "Bitcoin"}, {"token", "zWBTC"}}})}});
}

zapi::http::Response rest_health(const ApiRequest& request) { return health_answer(request); }

zapi::http::Response rest_chain_info(const ApiRequest& request) {
  // The whole object is built inside one with_chain call, so height, supply and stake describe the
  // same moment. With no held blocks the genesis hash is an empty text and is not looked up.
  json answer = with_chain(*request.state, [&](const zchain::Blockchain& chain) {
    // Computed once, so both price fields show the same figure.
    const Amount price = answers::spot_price(chain.exchange.amm_zanvo_reserve, chain.exchange.amm_eur_reserve);
    return json{{"accounts", chain.ledger.balances.size()},
                {"amm", json{{"current_price_eur", answers::price_text(price)},
                             {"current_price_nano_eur", ztypes::amount_to_text(price)}}},
                {"chain_id", request.state->chain_id},
                {"circulating_supply", ztypes::amount_to_text(zchain::balance_total(chain))},
                {"consensus", "ZSSP"},
                {"evm_compatible", true},
                {"genesis_hash",
                 zchain::held_blocks(chain).empty() ? std::string() : zchain::canonical_genesis_hash(chain)},
                {"height", answers::tip_index_of(chain)},
                {"total_staked", ztypes::amount_to_text(zchain::staked_total(chain))},
                {"total_supply", ztypes::amount_to_text(zcore::kTotalSupply)},
                {"total_transactions", zchain::held_tx_total(chain)},
                {"version", "3.2.1"}};
  });
  return json_response(200, answer);
}

namespace {

// Gives the display name and type of a block's producer from its signature text. The two known
// accounts are matched as "0x" plus their address without its first four characters; the empty
// signature is tested first, and whatever matches nothing is a validator.
std::pair<std::string, std::string> producer_name(const std::string& signature) {
  if (signature.empty()) return {"Genesis Block", "genesis"};
  if (signature == "0x" + std::string(zcore::kTreasuryAddress).substr(4))
    return {"Zanvo Genesis Treasury", "genesis_validator"};
  if (signature == "0x" + std::string(zcore::kCreatorAddress).substr(4)) return {"Zanvo Wallet Creator", "creator"};
  // A signature "0x12345678abcd" gives "Validator 0x12345678". Cutting by characters matters
  // because nlohmann's dump by default throws on broken UTF-8.
  return {"Validator " + std::string(first_chars(signature, 10)), "validator"};
}

}  // namespace

zapi::http::Response rest_blocks(const ApiRequest& request) {
  json rows = with_chain(*request.state, [&](const zchain::Blockchain& chain) {
    json out = json::array();
    const auto blocks = zchain::held_blocks(chain);
    const std::size_t held = blocks.size();
    // The smaller bound keeps held - 1 - k from wrapping: three held blocks give positions 2, 1,
    // 0, and none gives no turn at all.
    for (std::size_t k = 0; k < std::min(kListedBlocks, held); ++k) {
      // One position serves both the block and its hash, so the two must be read from the same
      // held range.
      const std::size_t position = held - 1 - k;
      const zblock::ZBlock& block = blocks[position];
      auto [name, type] = producer_name(block.validator_signature);
      out.push_back(json{{"created_by", name},
                         {"hash", zchain::held_block_hash(chain, position)},
                         {"height", block.index},
                         {"previous_hash", block.previous_hash},
                         {"timestamp", answers::answer_timestamp(block.timestamp)},
                         {"transactions", block.transactions.size()},
                         {"validator", block.validator_signature},
                         {"validator_name", name},
                         {"validator_type", type}});
    }
    return out;
  });
  return json_response(200, json{{"blocks", std::move(rows)}});
}

zapi::http::Response rest_transactions(const ApiRequest& request) {
  auto& tables = *request.state->indexes;
  json rows = with_chain(*request.state, [&](const zchain::Blockchain& chain) {
    json out = json::array();
    // Held to the end of the walk, because the ids pointer below leads into the guarded cache.
    util::MutexLock tables_lock(tables.mu);
    const auto blocks = zchain::held_blocks(chain);
    const std::size_t held = blocks.size();
    const std::size_t listed = std::min(kListedTxBlocks, held);
    for (std::size_t k = 0; k < listed && out.size() < kListedTxRows; ++k) {
      const zblock::ZBlock& block = blocks[held - 1 - k];
      // Formatted once per block, as its transactions share the time.
      const std::string timestamp = answers::answer_timestamp(block.timestamp);
      // The cache is keyed by block sequence, not by place in the held range. With first held
      // sequence 100 and 10 held blocks, k = 0 asks for 109, the newest.
      const auto* ids = tables.tx_ids.ids(zchain::first_held_sequence(chain) + held - 1 - k);
      for (std::size_t i = 0; i < block.transactions.size(); ++i) {
        const ztx::ZTx& tx = block.transactions[i];
        // Without cached ids the id is hashed here. Cached ids must stand in the order of the
        // block's transactions, one for each, as they are picked by the same i.
        out.push_back(json{{"amount", ztypes::amount_to_text(tx.amount)},
                           {"block_height", block.index},
                           {"fee", ztypes::amount_to_text(tx.fee)},
                           {"receiver", tx.receiver},
                           {"sender", tx.sender},
                           {"timestamp", timestamp},
                           {"tx_id", ids ? (*ids)[i] : ztx::hash_tx(tx)}});
      }
    }
    return out;
  });
  return json_response(200, json{{"transactions", std::move(rows)}});
}

}  // namespace zapi::chain_api
