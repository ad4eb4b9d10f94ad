// Wallet summaries, the dashboard, address history and the address methods.
#include <algorithm>
#include <cctype>
#include <iterator>

#include <fmt/format.h>

#include "config/network.hpp"
#include "zapi/answers/answer_views.hpp"
#include "zapi/rpc/chain_views.hpp"
#include "zapi/rpc/methods.hpp"
#include "zapi/rpc/normalize.hpp"
#include "zapi/rpc/params.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/ztx/ztx_codec.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "ztypes/amount_codec.hpp"

namespace zapi {

namespace {

constexpr std::string_view kMissingAddress = "Missing 'address' parameter";
constexpr std::string_view kBadPrefix = "Address must start with zPub or 0x";

// Lower-cased forms an address is matched with.
struct Matcher {
  std::string native;
  std::string evm;
  // Only the argument is lowered here, so both fields must already be filled through lower_ascii.
  // Lowering keeps the length, which lets the size test turn away most non-matching texts before a
  // copy is made.
  bool matches(const std::string& text) const {
    if (text.size() != native.size() && text.size() != evm.size()) return false;
    const std::string lowered = lower_ascii(text);
    return lowered == native || lowered == evm;
  }
};

// An absent member and one that is not a string both give nothing, so callers answer a numeric
// address with the "Missing" message rather than the prefix one.
std::optional<std::string> address_param(const json& params) {
  const json* member = param_member(params, "address");
  return member ? param_string(*member) : std::nullopt;
}

// The comparison is exact, digit case included; any other address has no name.
std::optional<std::string> system_name(std::string_view native) {
  if (native == zcore::kTreasuryAddress) return "Genesis System";
  if (native == zcore::kCreatorAddress) return "Wallet Creator";
  if (native == zcore::kVestingAddress) return "Vesting Lockup";
  return std::nullopt;
}

// What the chain keeps of the address's held transactions, under each of
// its forms' keys (one key for the two forms of a whole account).
std::vector<const zchain::PartyActivity*> activity_of(const zchain::Blockchain& chain, const AddressForms& forms) {
  std::vector<const zchain::PartyActivity*> lists;
  const std::string native_key = zchain::party_key(forms.native), evm_key = zchain::party_key(forms.evm);
  if (const auto* a = zchain::held_activity(chain, native_key)) lists.push_back(a);
  if (evm_key != native_key)
    if (const auto* a = zchain::held_activity(chain, evm_key)) lists.push_back(a);
  return lists;
}

// A place is looked up by its block sequence, which is not the number shown to clients: callers
// take the height from the found block's index.
const zblock::ZBlock& block_at(const zchain::Blockchain& chain, const zchain::HeldTxPlace& place) {
  return zchain::held_block_at_sequence(chain, place.block_sequence);
}

// Builds the wallet object shared by the info and dashboard methods; it must run inside
// with_chain. Counts and activity heights join the lists of both address forms, while balance,
// stakes and vesting are looked up by the native form alone. The for_dashboard flag changes
// nothing but the creator's royalties field.
json wallet_summary(const zchain::Blockchain& chain, const AddressForms& forms, bool for_dashboard) {
  const ztypes::Amount balance = zchain::balance_of(chain, forms.native);
  std::uint64_t sent = 0, received = 0;
  std::optional<std::uint64_t> first_active, last_active;
  for (const auto* activity : activity_of(chain, forms)) {
    sent += activity->sent;
    received += activity->received;
    // Places run oldest to newest, so the two ends give the first and last active heights without
    // a scan. A list must hold at least one place here. With two lists, the min and max below keep
    // the widest span.
    const std::uint64_t first = block_at(chain, activity->places.front()).index;
    const std::uint64_t last = block_at(chain, activity->places.back()).index;
    first_active = std::min(first_active.value_or(first), first);
    last_active = std::max(last_active.value_or(last), last);
  }
  // One past the tip, or 0 when no block is held, because there is then no tip to ask for.
  const std::uint64_t held_to = zchain::held_blocks(chain).empty() ? 0 : tip_index(chain) + 1;
  // Counts 28,800 blocks as a day and rounds down: first activity at block 100 with the tip at
  // 57,699 gives (57,700 - 100) / 28,800 = 2. An address without held activity has age 0.
  const std::uint64_t age_days = first_active ? (held_to - *first_active) / 28'800 : 0;

  answers::WalletInfo info;
  info.zanvo_address = forms.native;
  info.evm_address = forms.evm;
  info.balance = balance;
  info.balance_formatted = format_zanvo_amount(balance);
  if (forms.native.size() == 44) info.wallet_name = system_name(forms.native);
  info.is_system_wallet = forms.native == zcore::kTreasuryAddress || forms.native == zcore::kVestingAddress;
  info.tx_sent = sent;
  info.tx_received = received;
  info.tx_count = sent + received;
  info.last_activity_block = last_active.value_or(0);
  info.account_age_days = age_days;

  const std::int64_t now = chain_clock(chain).now().seconds;
  answers::WalletStaking staking;
  for (const auto& stake : chain.staking.stakes) {
    if (stake.staker != forms.native) continue;
    // Start and duration are both in seconds, as is the chain clock's now, so the difference can
    // be divided by 86,400 for whole days: 172,800 seconds left gives 2. A stake past its end has
    // a negative remainder and shows 0 days.
    const std::int64_t end = stake.start_timestamp + static_cast<std::int64_t>(stake.duration_secs);
    const std::int64_t remaining = end - now;
    staking.stakes.push_back(answers::StakeView{stake.pool, stake.amount, stake.start_timestamp, end,
                                              remaining > 0 ? remaining / 86'400 : 0,
                                              remaining < 86'400 ? "completed" : "active"});
    staking.total_staked += stake.amount;
  }
  // The staking section is set only when this address has a stake; otherwise the optional field
  // stays unset.
  if (!staking.stakes.empty()) info.staking = std::move(staking);

  if (forms.native == zcore::kCreatorAddress)
    info.royalties_pending = for_dashboard ? format_zanvo_amount(chain.payouts.royalty_pool) : ztypes::amount_to_text(balance / 100);

  // The schedule is shown to its beneficiary, not to the vesting address that holds the locked
  // coins. That address's balance supplies remaining_locked.
  if (forms.native == chain.vesting.beneficiary) {
    const auto& schedule = chain.vesting;
    const VestingFigures figures = vesting_figures(schedule, chain_clock(chain));
    answers::WalletVesting vesting;
    vesting.total_amount = schedule.total_amount;
    vesting.claimed_amount = schedule.claimed_amount;
    vesting.claimable_now = figures.claimable;
    vesting.remaining_locked = zchain::balance_of(chain, zcore::kVestingAddress);
    // Held at 0 once every month is unlocked, so the subtraction cannot go below zero. With 24
    // months in total and 5 unlocked, 19 remain.
    vesting.months_remaining =
        figures.months_unlocked >= schedule.total_months ? 0 : schedule.total_months - figures.months_unlocked;
    vesting.pct_vested = pct_vested(schedule, figures);
    vesting.next_unlock_date = figures.next_unlock_date;
    info.vesting = std::move(vesting);
    info.vesting_claim_available = figures.months_unlocked > 0 && figures.unlocked > schedule.claimed_amount;
  }
  return answers::wallet_info_to_json(info);
}

// One dashboard row for a fixed address. The EVM text is empty when the address does not have the
// length native_to_evm asks for.
json system_wallet(const zchain::Blockchain& chain, std::string_view address, std::string_view name) {
  const ztypes::Amount balance = zchain::balance_of(chain, address);
  return answers::system_wallet_entry_to_json(answers::SystemWalletEntry{
      std::string(name), std::string(address), native_to_evm(address).value_or(""), balance,
      format_zanvo_amount(balance)});
}

}  // namespace

// The parameter is read and classified before the chain is touched, so a bad request is refused
// without calling with_chain.
JsonRpcResponse rpc_get_wallet_info(const json& params, node::AppState& state, const RpcContext&) {
  auto text = address_param(params);
  if (!text) return rpc_invalid_params(std::string(kMissingAddress));
  auto forms = classify_address(*text);
  if (!forms) return rpc_invalid_params(std::string(kBadPrefix));
  return with_chain(state, [&](const zchain::Blockchain& chain) { return rpc_result(wallet_summary(chain, *forms, false)); });
}

// Unlike the other address methods, this one never refuses its parameter. Without an address the
// "wallet" member is null; an address with an unknown prefix is used as it stands as the native
// form, with an empty EVM form. The chain figures are all gathered in one with_chain call, so they
// belong to the same state.
JsonRpcResponse rpc_get_wallet_dashboard(const json& params, node::AppState& state, const RpcContext&) {
  std::optional<AddressForms> forms;
  if (auto text = address_param(params)) forms = classify_address(*text).value_or(AddressForms{*text, ""});
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    json recent = json::array();
    std::size_t taken = 0;
    const auto blocks = zchain::held_blocks(chain);
    // Walks from the newest block back and stops after ten, or sooner on a short chain. pos is one
    // above the position read, which lets the unsigned counter end at 0 without wrapping; block
    // and hash must both use pos - 1.
    for (std::size_t pos = blocks.size(); pos > 0 && taken < 10; --pos, ++taken) {
      const zblock::ZBlock& block = blocks[pos - 1];
      recent.push_back(answers::recent_block_entry_to_json(answers::RecentBlockEntry{
          block.index, zchain::held_block_hash(chain, pos - 1), time_text(block.timestamp), block.transactions.size()}));
    }
    json out = json::object();
    out["block_height"] = tip_index(chain);
    out["chain_id"] = state.chain_id;
    out["circulating_supply"] = ztypes::amount_to_text(balance_sum(chain));
    out["recent_blocks"] = std::move(recent);
    out["staking_pools"] = json::array({std::string(kGenesisPool)});
    out["system_wallets"] = json::array({system_wallet(chain, zcore::kTreasuryAddress, "Genesis System"),
                                         system_wallet(chain, zcore::kVestingAddress, "Vesting Lockup"),
                                         system_wallet(chain, zcore::kCreatorAddress, "Wallet Creator")});
    out["total_accounts"] = chain.ledger.balances.size();
    out["total_staked"] = ztypes::amount_to_text(zchain::staked_total(chain));
    out["total_supply"] = ztypes::amount_to_text(kTotalSupply);
    out["total_supply_formatted"] = std::to_string(zcore::kTotalSupplyCoins) + " ZANVO";
    out["total_transactions"] = zchain::held_tx_total(chain);
    out["version"] = "2.0.0";
    out["vesting"] = vesting_info_json(chain);
    out["wallet"] = forms ? wallet_summary(chain, *forms, true) : json(nullptr);
    return rpc_result(std::move(out));
  });
}

JsonRpcResponse rpc_get_address_history(const json& params, node::AppState& state, const RpcContext&) {
  auto text = address_param(params);
  if (!text) return rpc_invalid_params(std::string(kMissingAddress));
  // These defaults also stand when a value is present but is no non-negative 64-bit integer. Page
  // 0 is read as page 1 and per_page is cut to 100, but per_page 0 is kept and returns no entries.
  std::uint64_t page = 1, per_page = 20;
  if (const json* p = param_member(params, "page"))
    if (auto v = param_u64(*p)) page = *v;
  if (const json* p = param_member(params, "per_page"))
    if (auto v = param_u64(*p)) per_page = *v;
  if (page == 0) page = 1;
  if (per_page > 100) per_page = 100;
  auto forms = classify_address(*text);
  if (!forms) return rpc_invalid_params(std::string(kBadPrefix));
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    const Matcher matcher{lower_ascii(forms->native), lower_ascii(forms->evm)};
    // Oldest first; the two lists of an address written in two unrelated forms are merged.
    const auto lists = activity_of(chain, *forms);
    std::vector<zchain::HeldTxPlace> merged;
    // With a single list the chain's own places are read without a copy. With no list the pointer
    // stays null and merged stays empty, giving 0 matches.
    const std::deque<zchain::HeldTxPlace>* places = lists.size() == 1 ? &lists[0]->places : nullptr;
    if (lists.size() == 2) {
      auto before = [](const zchain::HeldTxPlace& a, const zchain::HeldTxPlace& b) {
        return a.block_sequence != b.block_sequence ? a.block_sequence < b.block_sequence : a.position < b.position;
      };
      // Both lists must already be sorted by sequence, then position. A transaction between the
      // two forms appears in both lists, and set_union emits it once: (5,0),(7,1) with (5,0),(6,2)
      // gives (5,0),(6,2),(7,1), so 3 matches.
      std::set_union(lists[0]->places.begin(), lists[0]->places.end(), lists[1]->places.begin(),
                     lists[1]->places.end(), std::back_inserter(merged), before);
    }
    const std::size_t matches = places ? places->size() : merged.size();
    // Blocks newest first, the transactions of a block in their order: the
    // i-th entry lies in the block of the i-th place from the end.
    auto entry_place = [&](const auto& list, std::size_t i) -> const zchain::HeldTxPlace& {
      const std::uint64_t block = list[matches - 1 - i].block_sequence;
      auto by_block = [](const zchain::HeldTxPlace& p, std::uint64_t b) { return p.block_sequence < b; };
      const auto first = std::lower_bound(list.begin(), list.end(), block, by_block);
      const auto next = std::lower_bound(first, list.end(), block + 1, by_block);
      const std::size_t group_start = matches - static_cast<std::size_t>(next - list.begin());
      return *(first + static_cast<std::ptrdiff_t>(i - group_start));
    };
    // (page - 1) * per_page saturates: a page past any end is simply empty.
    const std::uint64_t pages_before = page - 1;
    // Page 3 at 20 per page skips 40. The division tests for overflow before multiplying, and the
    // zero check keeps it from dividing by 0.
    const std::uint64_t skip = (per_page != 0 && pages_before > UINT64_MAX / per_page) ? UINT64_MAX
                                                                                       : pages_before * per_page;
    json entries = json::array();
    std::uint64_t returned = 0;
    // Starting at skip means only the requested entries are located and hashed, whatever the
    // length of the history.
    for (std::uint64_t i = skip; i < matches && returned < per_page; ++i, ++returned) {
      const zchain::HeldTxPlace& place = places ? entry_place(*places, i) : entry_place(merged, i);
      const zblock::ZBlock& block = block_at(chain, place);
      const ztx::ZTx& tx = block.transactions[place.position];
      const bool is_sender = matcher.matches(tx.sender);
      const bool is_receiver = matcher.matches(tx.receiver);
      const std::string_view direction = is_sender && is_receiver ? "self" : (is_sender ? "sent" : "received");
      // For a "self" entry the counterparty is the sender, that is, the address in the form the
      // transaction carries.
      const std::string& counterparty = direction == "sent" ? tx.receiver : tx.sender;
      // A counterparty without the zPub prefix is repeated unchanged. One with the prefix but not
      // of full length gives an empty text.
      std::string counterparty_evm = counterparty;
      if (counterparty.size() >= 4 && counterparty.starts_with("zPub"))
        counterparty_evm = native_to_evm(counterparty).value_or("");
      json entry = json::object();
      entry["amount"] = ztypes::amount_to_text(tx.amount);
      entry["block_height"] = block.index;
      entry["counterparty"] = counterparty;
      entry["counterparty_evm"] = counterparty_evm;
      entry["direction"] = direction;
      entry["fee"] = ztypes::amount_to_text(tx.fee);
      entry["timestamp"] = time_text(block.timestamp);
      entry["tx_id"] = ztx::hash_tx(tx);
      entries.push_back(std::move(entry));
    }
    const std::uint64_t total = matches;
    json out = json::object();
    out["address"] = forms->native;
    out["evm_address"] = forms->evm;
    // The first test also guards the sum: a saturated skip fails it, so skip + returned is not
    // evaluated and cannot wrap.
    out["has_more"] = skip < total && skip + returned < total;
    out["page"] = page;
    out["per_page"] = per_page;
    out["total_transactions"] = total;
    out["transactions"] = std::move(entries);
    return rpc_result(std::move(out));
  });
}

// Only the balance is read inside with_chain; the answer is put together afterwards from that copy
// and the address forms.
JsonRpcResponse rpc_resolve_address(const json& params, node::AppState& state, const RpcContext&) {
  auto text = address_param(params);
  if (!text) return rpc_invalid_params(std::string(kMissingAddress));
  auto forms = classify_address(*text);
  if (!forms) return rpc_invalid_params(std::string(kBadPrefix));
  const ztypes::Amount balance =
      with_chain(state, [&](const zchain::Blockchain& chain) { return zchain::balance_of(chain, forms->native); });
  std::optional<std::string> name;
  if (forms->native == zcore::kTreasuryAddress) name = "Genesis System";
  if (forms->native == zcore::kCreatorAddress) name = "Wallet Creator";
  json out = json::object();
  out["balance"] = 0;
  out["evm_address"] = forms->evm;
  out["is_system_wallet"] = forms->native == zcore::kTreasuryAddress;
  out["wallet_name"] = name ? json(*name) : json(nullptr);
  out["zanvo_address"] = forms->native;
  // The balance stays a JSON number but is written exactly, also beyond 64 bits.
  std::string text_out = out.dump(-1, ' ', false, json::error_handler_t::replace);
  constexpr std::string_view kPlaceholder = "{\"balance\":0";
  // Swaps the opening characters for the real figure: a balance of 5 turns {"balance":0, into
  // {"balance":5, and the rest is untouched. The result is already JSON text, hence
  // rpc_result_text.
  text_out.replace(0, kPlaceholder.size(), "{\"balance\":" + ztypes::amount_to_text(balance));
  return rpc_result_text(std::move(text_out));
}

JsonRpcResponse rpc_verify_address(const json& params, node::AppState& state, const RpcContext&) {
  auto text = address_param(params);
  if (!text) return rpc_invalid_params(std::string(kMissingAddress));
  // A wrong length or a non-hex character is reported in is_valid_format, not refused; only an
  // unknown prefix is. The flag describes the native form, so a 0x address gives false. The cast
  // matters because isxdigit is undefined for negative char values.
  bool valid_format = text->size() == 44 && text->starts_with("zPub");
  for (std::size_t i = 4; valid_format && i < text->size(); ++i) valid_format = std::isxdigit(static_cast<unsigned char>((*text)[i]));
  auto forms = classify_address(*text);
  if (!forms) return rpc_invalid_params(std::string(kBadPrefix));
  return with_chain(state, [&](const zchain::Blockchain& chain) {
    const bool exists = chain.ledger.balances.contains(zchain::balance_key(forms->native));
    const std::string native = lower_ascii(forms->native);
    std::uint64_t count = 0;
    std::optional<std::uint64_t> first_seen;
    // Goes through every transaction of every held block, so the cost grows with what the chain
    // holds. A transfer from the address to itself counts once, and first_seen keeps the first
    // match met, reported as 0 when there is none.
    for (const auto& block : zchain::held_blocks(chain)) {
      for (const auto& tx : block.transactions) {
        if (lower_ascii(tx.sender) != native && lower_ascii(tx.receiver) != native) continue;
        ++count;
        if (!first_seen) first_seen = block.index;
      }
    }
    json out = json::object();
    out["evm_equivalent"] = forms->evm;
    out["exists_on_chain"] = exists;
    out["first_seen_block"] = first_seen.value_or(0);
    out["is_active_account"] = exists;
    out["is_valid_format"] = valid_format;
    out["transaction_count"] = count;
    out["zanvo_address"] = forms->native;
    return rpc_result(std::move(out));
  });
}

// Works on text alone and needs no chain. Asking for the format the address already has is refused
// like an unknown target.
JsonRpcResponse rpc_convert_address(const json& params, node::AppState&, const RpcContext&) {
  const json* address_member = param_member(params, "address");
  const json* target_member = param_member(params, "target_format");
  auto address = address_member ? param_string(*address_member) : std::nullopt;
  auto target = target_member ? param_string(*target_member) : std::nullopt;
  if (!address || !target) return rpc_invalid_params("Missing 'address' or 'target_format' parameter");
  json out = json::object();
  if (address->size() > 3 && address->starts_with("zPub") && *target == "evm") {
    // An address of unusual length still converts, by swapping the prefix: "zPubAB" becomes
    // "0xAB".
    out["converted"] = native_to_evm(*address).value_or("0x" + address->substr(4));
    out["original_format"] = "zanvo";
    out["target_format"] = "evm";
  } else if (address->size() >= 2 && address->starts_with("0x") && *target == "zanvo") {
    // A full-length address comes out lower-cased, while the fallback for other lengths keeps its
    // case. Converting there and back may therefore change the digits' case.
    out["converted"] = evm_to_native(*address).value_or("zPub" + address->substr(2));
    out["original_format"] = "evm";
    out["target_format"] = "zanvo";
  } else {
    return rpc_invalid_params("Invalid address format or target");
  }
  out["original"] = *address;
  return rpc_result(std::move(out));
}

}  // namespace zapi
