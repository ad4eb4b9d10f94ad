#include "znet/handling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <future>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "peer_checks/signature_cache.hpp"
#include "peer_checks/work_pool.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/chain_query.hpp"
#include "zcore/zchain/foreign_block.hpp"
#include "zcore/zfork_guard/fork_guard.hpp"
#include "znet/peer_identity.hpp"

namespace znet {

namespace {

using Chain = zchain::Blockchain;

std::string safe(std::string_view peer_text) { return ztypes::escape_peer_text(peer_text); }

std::uint64_t tip_index(const Chain& chain) { return chain.height == 0 ? 0 : chain.height - 1; }

// The chain's tip, and the newest block a peer may be handed (the store's).
struct Tips {
  std::uint64_t held = 0;
  std::uint64_t stored = 0;
};

Tips chain_tips(Network& net) {
  return net.chain->with([](const Chain& chain) { return Tips{tip_index(chain), zchain::stored_tip_index(chain)}; });
}

void note_peer_height(Network& net, const std::string& from, std::uint64_t height) {
  net.peers->with([&](PeerTable& peers) {
    if (auto it = peers.find(from); it != peers.end()) it->second.height = std::max(it->second.height, height);
  });
}

void send_to(Network& net, const std::string& to, const P2pMessage& message) {
  if (to.empty()) return;
  auto frame = encode_frame(message);
  if (frame) queue_frame(net, to, std::make_shared<const Bytes>(std::move(*frame)));
}

void ask_for_blocks(Network& net, const std::string& from, std::uint64_t tip, std::uint64_t peer_height) {
  if (peer_height <= tip) return;
  std::uint64_t last = std::min(peer_height, tip + kMaxBlocksPerAnswer);
  send_to(net, from, GetBlocks{tip + 1, last});
}

// Any frame from a connection shows that its peer is alive.
void refresh(Network& net, const std::string& from) {
  if (from.empty()) return;
  const SteadyTime now = net.clock->steady_now();
  net.peers->with([&](PeerTable& peers) {
    if (auto it = peers.find(from); it != peers.end()) it->second.last_seen = now;
  });
}

using Verdict = zchain::ForeignVerdict;
using Outcome = Verdict::Kind;

// Under the chain lock, the chain's verdict by this node's role. On a relay
// (`follows_primary`) the chain grows from its primary's blocks, which come
// by HTTP alone: a peer's block is compared with it and otherwise held back,
// so a second writer cannot lead the relay off its primary's chain.
Verdict offer(Network& net, Chain& chain, const std::string& from, ReadyBlock& ready) {
  const auto role = net.follows_primary ? zchain::NodeRole::Relay : zchain::NodeRole::Primary;
  Verdict verdict = zchain::take_foreign_block(chain, ready.prepared, {from}, role);
  if (verdict.kind == Outcome::Taken) ready.stored = zchain::stored_tip_index(chain) >= ready.index;
  // It did not link when it came in (the tip has moved since): its relay
  // frame is made now, from the chain's copy.
  if (verdict.kind == Outcome::Taken && ready.relay && !ready.relay_frame && ready.relay_error.empty()) {
    auto encoded = encode_frame(NewBlock{*zchain::tip_block(chain)});
    if (encoded) ready.relay_frame = std::make_shared<const Bytes>(std::move(*encoded));
    else ready.relay_error = encoded.error();
  }
  return verdict;
}

// A peer whose block this node took: its height counts while it stays.
void note_delivered(Network& net, const std::string& from) {
  net.peers->with([&](PeerTable& peers) {
    if (auto it = peers.find(from); it != peers.end()) it->second.delivered = true;
  });
}

void after_accepted(Network& net, const std::string& from, const std::vector<const ReadyBlock*>& accepted) {
  if (accepted.empty()) return;
  note_useful(net, from);
  std::uint64_t highest = 0;
  for (const auto* block : accepted) {
    pool_forget_keys(net, block->pool_keys);
    highest = std::max(highest, block->index);
  }
  // The height peers hear is the store's: the sync of these may still run.
  set_local_height(net, std::min(highest, chain_tips(net).stored));
  note_delivered(net, from);
  if (net.peer_block_taken) net.peer_block_taken();
}

bool has_empty_sender(const zblock::ZBlock& block) {
  return std::any_of(block.transactions.begin(), block.transactions.end(),
                     [](const ztx::ZTx& tx) { return tx.sender.empty(); });
}

// Under the chain lock: the warning for a producer the chain does not know.
std::optional<std::string> unknown_validator_line(const Chain& chain, const zblock::ZBlock& block) {
  if (block.validator_signature.empty() || block.index <= 10 ||
      chain.validators->validators.contains(block.validator_signature))
    return std::nullopt;
  return fmt::format("⚠️  Bloc #{} : validateur inconnu {}", block.index,
                     safe(zfork_guard::cut_utf8(block.validator_signature, 16)));
}

// After the chain lock: what an offered NewBlock leads to. `tip` is the chain
// tip right after the offer.
void after_offer(Network& net, const std::string& from, const ReadyBlock& ready, const Verdict& verdict,
                 std::uint64_t tip) {
  const std::uint64_t index = ready.index;
  note_peer_height(net, from, index);
  switch (verdict.kind) {
    case Outcome::Taken:
      after_accepted(net, from, {&ready});
      // Passed on once, by the node that first accepts it; a held block is
      // never passed on again, so two nodes cannot bounce it. Not above a
      // block made here that no sync covers yet (peers ask for it once they
      // hear the height): a crash could take that block away.
      if (ready.relay_frame) {
        if (ready.stored) broadcast_block_frame(net, index, ready.relay_frame, from);
      } else if (!ready.relay_error.empty() && net.connections->with([](const ConnectionTable& c) { return !c.empty(); }))
        peer_line(net, from, true, "⚠️ Failed to serialize block for propagation: " + ready.relay_error);
      break;
    case Outcome::Ahead:
      ask_for_blocks(net, from, tip, index);
      break;
    case Outcome::HeldBack:
      // Not taken here: the catch-up asks the primary now.
      note_useful(net, from);
      if (net.block_heard) net.block_heard();
      break;
    case Outcome::Held:
    case Outcome::Fork:
      break;
    case Outcome::Future:
      peer_line(net, from, false, fmt::format("❌ Bloc #{} rejeté: timestamp dans le futur", index));
      break;
    case Outcome::Refused:
      // A store that takes no writes said so once: the block is not at fault.
      if (!verdict.store_refused)
        peer_line(net, from, false, "⚠️ Block from peer rejected by chain: " + safe(verdict.reason));
      break;
  }
}

// What the chain prints while a block is offered, kept until the block's
// warning is out (in a run, until the blocks before it have printed what
// follows their own offer).
class HeldLines final : public ztypes::LogSink {
 public:
  void out(std::string_view line) override { lines_.push_back({false, std::string(line)}); }
  void err(std::string_view line) override { lines_.push_back({true, std::string(line)}); }
  // A block taken is the chain's own news, and a store that refuses writes
  // is no peer's doing; whatever else a peer's block made the chain say
  // (fork reports, their banners) goes through the sender's share, whole or
  // not at all.
  void print(Network& net, const std::string& from, const Verdict& verdict, ztypes::LogSink* sink) const {
    if (!sink || lines_.empty()) return;
    if (verdict.kind == Outcome::Taken || verdict.store_refused) {
      for (const auto& line : lines_) line.to_err ? sink->err(line.text) : sink->out(line.text);
      return;
    }
    peer_lines(net, from, lines_, PeerLineKind::Chain, sink);
  }

 private:
  std::vector<HeldLine> lines_;
};

// Offers a block under the chain lock with the chain's lines held in `held`.
Verdict offer_holding_lines(Network& net, Chain& chain, const std::string& from, ReadyBlock& ready, HeldLines& held) {
  ztypes::LogSink* const chain_log = chain.books.env.log;
  struct RestoreLog {
    Chain& chain;
    ztypes::LogSink* sink;
    ~RestoreLog() { chain.books.env.log = sink; }
  } restore{chain, chain_log};
  if (chain_log) chain.books.env.log = &held;
  return offer(net, chain, from, ready);
}

// A block from the future is refused before anything else is said of it.
void warn(Network& net, const std::string& from, const std::optional<std::string>& warning, const Verdict& verdict) {
  if (warning && verdict.kind != Outcome::Future) peer_line(net, from, false, *warning);
}

void on_new_block(Network& net, const std::string& from, ReadyBlock ready) {
  const zblock::ZBlock& block = ready.prepared.block();
  const std::uint64_t index = ready.index;
  const bool empty_sender = has_empty_sender(block);
  Verdict verdict;
  std::uint64_t tip = 0;
  std::optional<std::string> warning;
  HeldLines chain_lines;
  ztypes::LogSink* chain_log = nullptr;
  net.chain->change([&](Chain& chain) {
    warning = unknown_validator_line(chain, block);
    if (empty_sender) return;
    chain_log = chain.books.env.log;
    verdict = offer_holding_lines(net, chain, from, ready, chain_lines);
    tip = tip_index(chain);
  });
  warn(net, from, warning, verdict);
  chain_lines.print(net, from, verdict, chain_log);
  // `block` is gone into the chain once accepted: only `ready`'s copies are used below.
  if (empty_sender) {
    peer_line(net, from, false, fmt::format("❌ Bloc #{} rejeté: transaction avec sender vide", index));
    return;
  }
  after_offer(net, from, ready, verdict, tip);
}

// A NewBlock that may share one chain lock hold with the blocks before it:
// the check made before the lock does not stop it.
bool may_join_run(const ReadyBlock& ready) { return !has_empty_sender(ready.prepared.block()); }

struct RunEntry {
  std::string from;
  ReadyBlock ready;
};

// Consecutive NewBlocks that all may join a run, offered in order under one
// chain lock hold, each exactly as on_new_block would, and every line printed
// in the order one lock hold per block gives. A block refused or beyond the
// tip ends the hold; the blocks after it start the next one.
void on_new_block_run(Network& net, std::vector<RunEntry>& run) {
  for (const auto& entry : run) refresh(net, entry.from);
  struct Offered {
    Verdict verdict;
    std::optional<std::string> warning;
    HeldLines chain_lines;
  };
  std::size_t next = 0;
  while (next < run.size()) {
    std::vector<Offered> offered;
    offered.reserve(run.size() - next);
    std::uint64_t tip = 0;
    ztypes::LogSink* chain_log = nullptr;
    net.chain->change([&](Chain& chain) {
      chain_log = chain.books.env.log;
      for (std::size_t i = next; i < run.size(); ++i) {
        Offered& o = offered.emplace_back();
        o.warning = unknown_validator_line(chain, run[i].ready.prepared.block());
        o.verdict = offer_holding_lines(net, chain, run[i].from, run[i].ready, o.chain_lines);
        const Outcome kind = o.verdict.kind;
        if (kind == Outcome::Refused || kind == Outcome::Future || kind == Outcome::Ahead || kind == Outcome::HeldBack)
          break;
      }
      tip = tip_index(chain);
    });
    for (auto& o : offered) {
      warn(net, run[next].from, o.warning, o.verdict);
      o.chain_lines.print(net, run[next].from, o.verdict, chain_log);
      after_offer(net, run[next].from, run[next].ready, o.verdict, tip);
      ++next;
    }
  }
}

void on_height(Network& net, const std::string& from, std::uint64_t height) {
  note_peer_height(net, from, height);
  const Tips tips = chain_tips(net);
  const std::uint64_t tip = tips.held;
  if (height > tip) ask_for_blocks(net, from, tip, height);
  // A peer behind us learns our height, and asks; it never answers a higher
  // one. Only stored blocks are named: one a crash could still take away
  // would leave the peer on a branch this node no longer has.
  else if (height < tips.stored) send_to(net, from, Height{tips.stored});
  // At the same height its newest block shows whether it is on this chain.
  else if (height == tip && tip > 0) send_to(net, from, GetBlocks{tip, tip});
}

void on_get_blocks(Network& net, const std::string& from, const GetBlocks& request) {
  if (request.from > request.to) return;
  // Answers cost this node more than the request costs the peer: capped per
  // peer, whatever it asks.
  if (!allow_block_answer(net, from, 0)) {
    peer_line(net, from, true, fmt::format("⚠️ P2P: trop de demandes de blocs de {}, demande ignorée", safe(from)));
    return;
  }
  const std::uint64_t last = std::min(request.to, request.from > UINT64_MAX - 100 ? UINT64_MAX : request.from + 100);
  Blocks answer;
  std::size_t bytes = 4 + 8;
  net.chain->with([&](const Chain& chain) {
    if (chain.height == 0) return;
    // Blocks a sync does not cover yet are not sent: the peer asks again
    // once it hears a higher height.
    const std::uint64_t end = std::min(last, zchain::stored_tip_index(chain));
    for (std::uint64_t index = request.from; index <= end; ++index) {
      auto block = zchain::block_by_index(chain, index);
      if (!block) break;
      std::size_t size = 0;
      zblock::block_encoded_size(*block, size);
      if (bytes + size > kMaxFramePayload) break;
      bytes += size;
      answer.blocks.push_back(std::move(*block));
      if (index == UINT64_MAX) break;
    }
  });
  if (answer.blocks.empty()) return;
  // The request paid the minimum already.
  if (bytes > net.limits.block_answer_min && !allow_block_answer(net, from, bytes - net.limits.block_answer_min)) {
    peer_line(net, from, true, fmt::format("⚠️ P2P: trop de demandes de blocs de {}, demande ignorée", safe(from)));
    return;
  }
  send_to(net, from, answer);
}

void on_blocks(Network& net, const std::string& from, std::vector<ReadyBlock> blocks) {
  std::vector<const ReadyBlock*> accepted;
  std::vector<std::string> refusals;
  std::uint64_t tip = 0;
  std::uint64_t highest_seen = 0;
  bool on_this_chain = false;
  bool news = false;
  std::vector<std::pair<Verdict, HeldLines>> chain_lines;
  ztypes::LogSink* chain_log = nullptr;
  net.chain->change([&](Chain& chain) {
    chain_log = chain.books.env.log;
    chain_lines.reserve(blocks.size());
    for (auto& block : blocks) {
      highest_seen = std::max(highest_seen, block.index);
      auto& [verdict, held] = chain_lines.emplace_back();
      verdict = offer_holding_lines(net, chain, from, block, held);
      const Outcome outcome = verdict.kind;
      if (outcome == Outcome::Taken) accepted.push_back(&block);
      else if ((outcome == Outcome::Refused && !verdict.store_refused) || outcome == Outcome::Future)
        refusals.push_back(verdict.reason);
      on_this_chain = on_this_chain || outcome == Outcome::Held;
      news = news || outcome == Outcome::HeldBack;
    }
    tip = tip_index(chain);
  });
  for (const auto& [verdict, held] : chain_lines) held.print(net, from, verdict, chain_log);
  for (const auto& reason : refusals) peer_line(net, from, false, "Invalid block rejected: " + safe(reason));
  // An answer with blocks of this chain is of use, even when all were held.
  if (on_this_chain || news) note_useful(net, from);
  if (news && net.block_heard) net.block_heard();
  after_accepted(net, from, accepted);
  note_peer_height(net, from, highest_seen);
  // Only progress asks for more, so refused answers cannot loop.
  if (!accepted.empty()) {
    std::uint64_t peer_height = net.peers->with([&](const PeerTable& peers) {
      auto it = peers.find(from);
      return it == peers.end() ? 0 : it->second.height;
    });
    ask_for_blocks(net, from, tip, peer_height);
  }
}

void on_ping(Network& net, const std::string& text) {
  const SteadyTime now = net.clock->steady_now();
  net.peers->with([&](PeerTable& peers) {
    if (auto it = peers.find(text); it != peers.end()) it->second.last_seen = now;
  });
}

void on_peers(Network& net, const std::string& from, const std::vector<std::string>& addresses) {
  std::size_t ignored = 0;
  for (const auto& address : addresses) {
    if (address.empty()) continue;
    if (!acceptable_peer_address(address) || net.own_addresses.contains(address)) {
      ++ignored;
      continue;
    }
    bool known = net.peers->with([&](const PeerTable& p) { return p.contains(address); });
    if (!known && !register_peer(net, address)) ++ignored;
  }
  if (ignored > 0)
    peer_line(net, from, false, fmt::format("⚠️ P2P: {} adresse(s) de peer ignorée(s) de {}", ignored, safe(from)),
              PeerLineKind::Other);
}

void on_transactions(Network& net, const std::string& from, const std::vector<ztx::ZTx>& txs) {
  std::size_t refused = 0;
  std::size_t unfit = 0;
  for (const auto& tx : txs) {
    const PoolAdd added = pool_add(net, tx, from);
    if (added == PoolAdd::Full) ++refused;
    if (added == PoolAdd::Unfit) ++unfit;
  }
  if (refused > 0)
    peer_line(net, from, false,
              fmt::format("⚠️ P2P: part du pool de {} pleine, {} transaction(s) refusée(s)", safe(from), refused));
  if (unfit > 0)
    peer_line(net, from, false,
              fmt::format("⚠️ P2P: {} transaction(s) sans expéditeur, destinataire ou signature de {} ignorée(s)", unfit,
                          safe(from)));
}

// The rest of ready_block for a block already hashed.
ReadyBlock ready_prepared(zchain::PreparedBlock prepared, bool relay, zchain::SignatureMemo* memo, bool links) {
  const zblock::ZBlock& block = prepared.block();
  std::vector<std::string> keys;
  if (links) {
    keys.reserve(block.transactions.size());
    for (const auto& tx : block.transactions) keys.push_back(pool_key(tx));
  }
  std::shared_ptr<const Bytes> frame;
  std::string relay_error;
  if (relay && links) {
    auto encoded = encode_frame(NewBlock{block});
    if (encoded)
      frame = std::make_shared<const Bytes>(std::move(*encoded));
    else
      relay_error = encoded.error();
  }
  const std::uint64_t index = block.index;
  if (links) zchain::check_peer_block_signatures(prepared, memo);
  return ReadyBlock{std::move(prepared), index, std::move(keys), std::move(frame), std::move(relay_error), relay};
}

// The inbox keeps this many messages in preparation ahead of the one applied.
constexpr std::size_t kPreparedAhead = 64;
// Most NewBlocks offered under one chain lock hold, so readers wait little.
constexpr std::size_t kLongestRun = 16;
// Most consecutive NewBlocks prepared by one check job: in a burst the job,
// not each block, pays for waking a check thread and for waiting on the
// hash of the block before.
constexpr std::size_t kGroupedChecks = 8;

// A received message whose blocks are being prepared on the check pool.
struct InFlight {
  InboxItem item;
  std::vector<std::future<ReadyBlock>> blocks;
};

// Whether a block is worth its signature checks: it names the chain's tip,
// or the block handed to the checks just before it when that one linked (a
// peer's blocks come in order). Any other cannot be appended as it stands.
// Each check hashes its block and hands the hash on, so the next one can tell
// while signatures are checked in parallel.
class LinkView {
 public:
  explicit LinkView(Network& net) : net_(net) { reset(); }
  // The tip as it is now (it moves with every block taken, over either path).
  void refresh() { tip_ = net_.chain->with([](const Chain& chain) { return chain.tip_hash; }); }
  void reset() {
    std::promise<std::string> none;
    none.set_value({});
    previous_ = none.get_future().share();
  }
  struct Link {
    std::string tip;
    std::shared_future<std::string> previous;      // "" when that block did not link
    std::shared_ptr<std::promise<std::string>> own;  // this block's hash once it links, else ""
  };
  Link next() {
    Link link{tip_, previous_, std::make_shared<std::promise<std::string>>()};
    previous_ = link.own->get_future().share();
    return link;
  }

 private:
  Network& net_;
  std::string tip_;
  std::shared_future<std::string> previous_;
};

// Which of consecutive blocks link, to the tip or to the block before each
// (the first one's, from the check before); the last one's hash, when it
// links, is handed on to the next check. Checks are started in order, so the
// one before has begun when this one waits on it. Each block leaves hashed
// (prepared without its signatures, in `hashed`): nothing hashes it again.
std::vector<bool> links_and_hand_on(std::span<zblock::ZBlock> blocks, std::vector<zchain::PreparedBlock>& hashed,
                                    const LinkView::Link& link) {
  std::vector<bool> links(blocks.size(), false);
  std::string handed;
  struct HandOn {
    std::promise<std::string>& promise;
    std::string& value;
    ~HandOn() { promise.set_value(std::move(value)); }
  } hand_on{*link.own, handed};
  hashed.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const zchain::PreparedBlock& prepared = hashed.emplace_back(zchain::prepare_peer_block(std::move(blocks[i]), nullptr, false));
    const zblock::ZBlock& block = prepared.block();
    bool linked = block.previous_hash == link.tip;
    if (!linked) {
      const std::string& previous = i == 0 ? link.previous.get() : handed;
      linked = !previous.empty() && previous == block.previous_hash;
    }
    handed = linked ? prepared.hash() : std::string();
    links[i] = linked;
  }
  return links;
}

// Whether a connection other than `from`'s is open: a NewBlock's relay frame
// is made only for someone to take it.
bool others_connected(Network& net, const std::string& from) {
  return net.connections->with([&](const ConnectionTable& c) {
    return std::any_of(c.begin(), c.end(), [&](const auto& e) { return e.first != from && !e.second->closed(); });
  });
}

InFlight start_preparing(Network& net, InboxItem item, LinkView& view, const CheckRunner& run_check) {
  InFlight flight{std::move(item), {}};
  const bool has_blocks = std::holds_alternative<NewBlock>(flight.item.message) || std::holds_alternative<Blocks>(flight.item.message);
  if (has_blocks) view.refresh();
  auto prepare = [&](zblock::ZBlock& block, bool relay) {
    auto check = [b = std::move(block), relay, link = view.next(), signatures = net.signatures]() mutable {
      std::vector<zchain::PreparedBlock> hashed;
      const bool links = links_and_hand_on(std::span(&b, 1), hashed, link)[0];
      return ready_prepared(std::move(hashed.front()), relay, signatures.get(), links);
    };
    if (!run_check) {
      flight.blocks.push_back(net.check_pool->run(std::move(check)));
      return;
    }
    auto task = std::make_shared<std::packaged_task<ReadyBlock()>>(std::move(check));
    flight.blocks.push_back(task->get_future());
    run_check([task] { (*task)(); });
  };
  if (auto* m = std::get_if<NewBlock>(&flight.item.message)) prepare(m->block, others_connected(net, flight.item.from));
  if (auto* m = std::get_if<Blocks>(&flight.item.message))
    for (auto& block : m->blocks) prepare(block, false);
  return flight;
}

// Consecutive NewBlocks prepared by one job, each with its own result: the
// links are found and the hashes handed on first, so the next job need not
// wait for this one's signature checks.
std::vector<InFlight> start_preparing_group(Network& net, std::vector<InboxItem>& items, LinkView& view,
                                            const CheckRunner& run_check) {
  view.refresh();
  struct Job {
    std::vector<zblock::ZBlock> blocks;
    std::vector<bool> relay;
    std::vector<std::promise<ReadyBlock>> results;
    LinkView::Link link;
    std::shared_ptr<peer_checks::SignatureCache> signatures;
  };
  auto job = std::make_shared<Job>();
  job->blocks.reserve(items.size());
  job->relay.reserve(items.size());
  job->results.reserve(items.size());
  job->link = view.next();
  job->signatures = net.signatures;
  std::vector<InFlight> flights;
  flights.reserve(items.size());
  for (auto& item : items) {
    job->blocks.push_back(std::move(std::get<NewBlock>(item.message).block));
    job->relay.push_back(others_connected(net, item.from));
    InFlight& flight = flights.emplace_back(InFlight{std::move(item), {}});
    flight.blocks.push_back(job->results.emplace_back().get_future());
  }
  auto check = [job] {
    std::vector<zchain::PreparedBlock> hashed;
    const std::vector<bool> links = links_and_hand_on(job->blocks, hashed, job->link);
    for (std::size_t i = 0; i < hashed.size(); ++i) {
      try {
        job->results[i].set_value(
            ready_prepared(std::move(hashed[i]), job->relay[i], job->signatures.get(), links[i]));
      } catch (...) {
        job->results[i].set_exception(std::current_exception());
      }
    }
  };
  if (run_check) run_check(std::move(check));
  else net.check_pool->post(std::move(check));
  return flights;
}

// A connection whose peer named another network: what it sent is not taken.
bool dropped(const Network& net, const InboxItem& item) {
  return named_other_network(net, item.from, item.connection);
}

// Dispatches a message whose blocks (if any) are `ready`, in their order.
void handle_ready(Network& net, InboxItem item, std::vector<ReadyBlock> ready) {
  if (dropped(net, item)) return;
  refresh(net, item.from);
  const std::string& from = item.from;
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, NewBlock>) on_new_block(net, from, std::move(ready.front()));
        else if constexpr (std::is_same_v<M, Height>) on_height(net, from, m.height);
        else if constexpr (std::is_same_v<M, GetBlocks>) on_get_blocks(net, from, m);
        else if constexpr (std::is_same_v<M, Blocks>) on_blocks(net, from, std::move(ready));
        else if constexpr (std::is_same_v<M, Ping>) on_ping(net, m.text);
        else if constexpr (std::is_same_v<M, Peers>) on_peers(net, from, m.addresses);
        else if constexpr (std::is_same_v<M, Transactions>) on_transactions(net, from, m.transactions);
      },
      item.message);
}

}  // namespace

ReadyBlock ready_block(zblock::ZBlock block, bool relay, zchain::SignatureMemo* memo, bool links) {
  return ready_prepared(zchain::prepare_peer_block(std::move(block), nullptr, false), relay, memo, links);
}

void handle_p2p_message(Network& net, InboxItem item) {
  std::vector<ReadyBlock> ready;
  if (auto* m = std::get_if<NewBlock>(&item.message)) ready.push_back(ready_block(std::move(m->block), true));
  if (auto* m = std::get_if<Blocks>(&item.message))
    for (auto& block : m->blocks) ready.push_back(ready_block(std::move(block), false));
  handle_ready(net, std::move(item), std::move(ready));
}

void run_inbox(Network& net, const CheckRunner& run_check) {
  // Blocks are hashed and their signatures checked on the pool, several
  // messages ahead; this thread applies them one by one in arrival order.
  std::deque<InFlight> window;
  LinkView view(net);
  std::vector<InboxItem> group;  // consecutive NewBlocks not yet handed to the checks
  // Both reused: their entries are large, and growing fresh vectors for
  // each run or group costs allocations of several kilobytes.
  std::vector<RunEntry> run;
  run.reserve(kLongestRun);
  group.reserve(kGroupedChecks);
  const auto start_group = [&] {
    if (group.empty()) return;
    // The group's vector keeps its room for the next group.
    for (auto& flight : start_preparing_group(net, group, view, run_check))
      window.push_back(std::move(flight));
    group.clear();
  };
  const auto take = [&](InboxItem item) {
    if (std::holds_alternative<NewBlock>(item.message)) {
      group.push_back(std::move(item));
      if (group.size() >= kGroupedChecks) start_group();
      return;
    }
    start_group();
    window.push_back(start_preparing(net, std::move(item), view, run_check));
  };
  for (;;) {
    if (window.empty()) {
      view.reset();
      auto item = net.inbox->pop();
      if (!item) return;
      take(std::move(*item));
    }
    while (window.size() + group.size() < kPreparedAhead) {
      auto item = net.inbox->try_pop();
      if (!item) break;
      take(std::move(*item));
    }
    start_group();
    InFlight next = std::move(window.front());
    window.pop_front();
    if (dropped(net, next.item)) continue;
    if (std::holds_alternative<NewBlock>(next.item.message)) {
      ReadyBlock first = next.blocks.front().get();
      if (!may_join_run(first)) {
        std::vector<ReadyBlock> ready;
        ready.push_back(std::move(first));
        handle_ready(net, std::move(next.item), std::move(ready));
        continue;
      }
      // The NewBlocks right behind it whose checks are already done share
      // its chain lock hold; the first one that may not join ends the run.
      run.push_back({std::move(next.item.from), std::move(first)});
      std::optional<std::pair<InboxItem, ReadyBlock>> after_run;
      while (run.size() < kLongestRun && !window.empty() &&
             std::holds_alternative<NewBlock>(window.front().item.message) &&
             window.front().blocks.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        InFlight joining = std::move(window.front());
        window.pop_front();
        if (dropped(net, joining.item)) continue;
        ReadyBlock ready = joining.blocks.front().get();
        if (!may_join_run(ready)) {
          after_run.emplace(std::move(joining.item), std::move(ready));
          break;
        }
        run.push_back({std::move(joining.item.from), std::move(ready)});
      }
      on_new_block_run(net, run);
      run.clear();
      if (after_run) {
        std::vector<ReadyBlock> ready;
        ready.push_back(std::move(after_run->second));
        handle_ready(net, std::move(after_run->first), std::move(ready));
      }
      continue;
    }
    std::vector<ReadyBlock> ready;
    ready.reserve(next.blocks.size());
    for (auto& block : next.blocks) ready.push_back(block.get());
    handle_ready(net, std::move(next.item), std::move(ready));
  }
}

// ---- periodic tasks ---------------------------------------------------------------

void announce_height_tick(Network& net) {
  const std::uint64_t tip = chain_tips(net).stored;
  set_local_height(net, tip);
  auto frame = encode_frame(Height{local_height(net)});
  if (frame) queue_everywhere(net, std::make_shared<const Bytes>(std::move(*frame)));
}

void prune_dead_peers_tick(Network& net, SteadyTime now) {
  std::size_t removed = net.peers->with([&](PeerTable& peers) {
    return std::erase_if(peers, [&](const auto& entry) { return now - entry.second.last_seen > kDeadPeerAge; });
  });
  if (removed > 0) net.log->out(fmt::format("🧹 {} peers morts retirés", removed));
  flush_peer_lines(net, now);
}

void heartbeat_tick(Network& net) {
  auto frame = encode_frame(Ping{"heartbeat"});
  if (frame) queue_everywhere(net, std::make_shared<const Bytes>(std::move(*frame)));
}

void peer_list_tick(Network& net) {
  // Inbound entries name the remote's ephemeral port: nobody could dial them.
  Peers list;
  net.peers->with([&](const PeerTable& peers) {
    for (const auto& [address, info] : peers)
      if (!info.inbound) list.addresses.push_back(address);
  });
  auto frame = encode_frame(list);
  if (frame) queue_everywhere(net, std::make_shared<const Bytes>(std::move(*frame)));
}

void tx_gossip_tick(Network& net) {
  pool_expire(net, net.clock->steady_now());
  Transactions batch;
  net.tx_pool->with([&](const TxPool& pool) {
    const std::size_t n = std::min<std::size_t>(pool.entries.size(), 10);
    for (std::size_t i = 0; i < n; ++i) batch.transactions.push_back(pool.entries[i].tx);
  });
  if (batch.transactions.empty()) return;
  // Ten transactions at most, each below a frame: trimmed if ever too large.
  while (!batch.transactions.empty() && p2p_message_size(batch) > kMaxFramePayload) batch.transactions.pop_back();
  auto frame = encode_frame(batch);
  if (!frame) return;
  auto shared = std::make_shared<const Bytes>(std::move(*frame));
  std::vector<std::pair<std::string, std::shared_ptr<OutQueue>>> targets = net.connections->with([](const ConnectionTable& c) {
    return std::vector<std::pair<std::string, std::shared_ptr<OutQueue>>>(c.begin(), c.end());
  });
  for (const auto& [address, queue] : targets) {
    if (queue->closed() || !allow_peer_message(net, address)) continue;
    queue_frame(net, address, shared);
  }
}

SteadyTime run_due_tasks(Network& net, PeriodicTasks& tasks, SteadyTime now) {
  SteadyTime next_due = SteadyTime::max();
  auto run = [&](PeriodicTasks::Schedule& s, auto&& tick) {
    if (!s.started) {
      s.started = true;
      s.next = now;
    }
    while (s.next <= now) {
      tick();
      s.next += s.period;
    }
    next_due = std::min(next_due, s.next);
  };
  run(tasks.announce, [&] { announce_height_tick(net); });
  run(tasks.prune, [&] { prune_dead_peers_tick(net, now); });
  run(tasks.heartbeat, [&] { heartbeat_tick(net); });
  run(tasks.peer_list, [&] { peer_list_tick(net); });
  run(tasks.gossip, [&] { tx_gossip_tick(net); });
  return next_due;
}

}  // namespace znet
