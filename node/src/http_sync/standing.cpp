/*
 * Judges whether a primary node holds the same chain as this relay, and from that whether writes
 * may go to it. The placing functions compare a peer's block ids, chain id or genesis with the
 * local chain and return a Placement, empty when nothing can be concluded. PrimaryStandings keeps
 * the latest place per URL under its mutex and logs changes after releasing it, and write_gate
 * turns a place into a decision on writes. Some moves are restricted: ThisNode is final, and a
 * refused block is lifted to OnChain by took_block alone. Looks are counted, so a writer can wait
 * for a fresh one.
 */
#include "http_sync/standing.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "http_sync/sync_state.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"
#include "zcore/zchain/foreign_block.hpp"

namespace http_sync {

namespace {

// A hash or genesis id a peer sent is printed only this long.
constexpr std::size_t kShownPeerId = 80;
// A refusal's reason may quote what the block holds: printed only this long.
constexpr std::size_t kShownReason = 200;

// The line a change of place is worth: another chain when it is first
// found, a refused block whenever the block or the reason changes, and the
// way back from another chain (from a refused block, took_block says it).
void log_move(ztypes::LogSink& log, const std::string& data_dir, const std::string& config_file, const std::string& url,
              PrimaryPlace before, const std::string& before_why, const Placement& placement, bool own_chain) {
  if (placement.place == PrimaryPlace::ThisNode) {
    if (before != placement.place) log.out(this_node_line(printable_url(url)));
  } else if (placement.place == PrimaryPlace::OtherBranch) {
    // Only the place is compared, so a peer that stays on another branch is not logged again when
    // the height or hash in the reason changes.
    if (before == placement.place) return;
    log.err(fmt::format("⛔ Nœud primaire {} sur une autre branche ({}) : écritures refusées{}", printable_url(url),
                        placement.why,
                        own_chain ? " — " + own_chain_remedy_line(data_dir, config_file, printable_url(url)) : std::string()));
  } else if (placement.place == PrimaryPlace::OtherNetwork) {
    if (before == placement.place) return;
    log.err(fmt::format("⛔ Nœud primaire {} sur un autre réseau ({}) : écritures refusées", printable_url(url),
                        placement.why));
  } else if (placement.place == PrimaryPlace::NotANode) {
    if (before == placement.place) return;
    log.err(fmt::format("⛔ {} ne répond pas comme l'API HTTP d'un nœud ({}) : écritures refusées — {}",
                        printable_url(url), placement.why, kNotANodeRemedyLine));
  } else if (placement.place == PrimaryPlace::BlockRefused) {
    // Here the reason counts too, so a second refused block, or the same one refused for another
    // reason, gets its own line.
    if (before == placement.place && before_why == placement.why) return;
    log.err(fmt::format("⛔ Nœud primaire {} : bloc refusé par la chaîne de ce relais ({}) : écritures refusées",
                        printable_url(url), placement.why));
  } else if (off_chain(before) || before == PrimaryPlace::NotANode) {
    // A first placement from Unknown is left silent: only a return from a state that had writes
    // refused is news.
    log.out(fmt::format("✅ Nœud primaire {} de nouveau sur la chaîne de ce relais : écritures transmises",
                        printable_url(url)));
  }
}

}  // namespace

// BlockRefused and NotANode also stop writes in write_gate but are not counted here, as neither
// shows that the peer holds a different chain.
bool off_chain(PrimaryPlace place) {
  return place == PrimaryPlace::OtherBranch || place == PrimaryPlace::OtherNetwork;
}

// The refusing places break out to the final return, so a value outside the enumerators is refused
// as well. Only OnChain passes; Unknown asks the caller to wait for a look.
WriteGate write_gate(PrimaryPlace place) {
  switch (place) {
    case PrimaryPlace::OnChain:
      return WriteGate::Pass;
    case PrimaryPlace::Unknown:
      return WriteGate::AwaitLook;
    case PrimaryPlace::OtherBranch:
    case PrimaryPlace::OtherNetwork:
    case PrimaryPlace::BlockRefused:
    case PrimaryPlace::NotANode:
      break;
    case PrimaryPlace::ThisNode:
      return WriteGate::Skip;
  }
  return WriteGate::Refuse;
}

// With an empty config_file the remedy names the DATA_DIR setting; with "node.json" it ends in
// "data_dir in node.json".
std::string own_chain_remedy(std::string_view data_dir, std::string_view config_file, std::string_view primary) {
  return fmt::format(
      "this node's data folder ({}) holds a chain of its own, which the chain of {} does not continue: to join {}, "
      "start this node on a new data folder ({})",
      data_dir, primary, primary, config_file.empty() ? "DATA_DIR" : fmt::format("data_dir in {}", config_file));
}

std::string own_chain_remedy_line(std::string_view data_dir, std::string_view config_file, std::string_view primary) {
  return fmt::format(
      "le dossier de données de ce nœud ({}) porte une chaîne à lui, que celle de {} ne prolonge pas : pour rejoindre "
      "{}, démarrez ce nœud sur un nouveau dossier de données ({})",
      data_dir, primary, primary, config_file.empty() ? "DATA_DIR" : fmt::format("data_dir dans {}", config_file));
}

std::string this_node_line(std::string_view url) {
  return fmt::format("ℹ️  Peer écarté : {} désigne ce nœud lui-même (une requête envoyée là lui est revenue)", url);
}

std::string not_a_node_text(std::string_view url, std::string_view why) {
  return fmt::format(
      "{} does not answer as a node's HTTP API ({}): --peers, SEED_PEERS and PRIMARY_NODE_URL take a node's HTTP URL "
      "(http://HOST:PORT, its HTTP port), not its P2P address",
      url, why);
}

namespace {

// The id of this chain's block at `index`, none when it does not reach it or
// cannot read it.
std::optional<std::string> held_hash(const zchain::Blockchain& chain, std::uint64_t index) {
  // Height is a number of blocks, not the last index: a chain of height 10 holds 0 to 9, so index
  // 10 has no id.
  if (index >= chain.height) return std::nullopt;
  // The tip's id is already kept, which spares loading and hashing the newest block.
  if (index + 1 == chain.height) return chain.tip_hash;
  if (auto block = zchain::block_by_index(chain, index)) return zblock::hash_block(*block);
  return std::nullopt;
}

}  // namespace

// Compares the full hash and shortens it only for the text. A height this chain cannot show gives
// an empty placement, never a mismatch.
Placement place_block(const zchain::Blockchain& chain, std::uint64_t index, std::string_view hash) {
  const auto ours = held_hash(chain, index);
  if (!ours) return {};
  if (*ours == hash) return {PrimaryPlace::OnChain, {}};
  // The height goes along with the reason because PrimaryStandings::place compares it with
  // held_at_start_.
  return {PrimaryPlace::OtherBranch,
          fmt::format("at height {} it holds block {} where this relay holds block {}", index,
                      printable_peer_text(hash, kShownPeerId), *ours),
          index};
}

// The peer's tip is only quoted, not compared with index: the caller must already know that the
// peer's chain ends below that height.
Placement place_behind(const zchain::Blockchain& chain, std::uint64_t index, std::uint64_t tip) {
  const auto ours = held_hash(chain, index);
  if (!ours) return {};
  return {PrimaryPlace::OtherBranch,
          fmt::format("its newest block is #{}, and it holds none at height {} where this relay holds block {}", tip,
                      index, *ours),
          index};
}

Placement other_chain_id(std::uint64_t theirs, std::uint64_t ours) {
  return {PrimaryPlace::OtherNetwork, fmt::format("its chain id is {}, this relay's is {}", theirs, ours)};
}

Placement other_genesis(std::string_view theirs, std::string_view ours) {
  return {PrimaryPlace::OtherNetwork, fmt::format("its genesis block is {}, this relay's is {}",
                                                  printable_peer_text(theirs, kShownPeerId), ours)};
}

// Turns the chain's verdict on an offered block into a placement. With height 10, a forked block
// #4 is compared with our own #4, a forked #10 by its parent with our #9, and a forked #12 yields
// nothing because #11 is not held.
Placement place_verdict(const zchain::Blockchain& chain, const OfferedBlock& block, const zchain::ForeignVerdict& verdict,
                        bool followed) {
  using Kind = zchain::ForeignVerdict::Kind;
  Placement found;
  switch (verdict.kind) {
    case Kind::Taken:
    case Kind::Held:
      return {};
    case Kind::Fork:
      // Another block at a height this chain holds, or one whose parent is not this chain's tip.
      found = block.index < chain.height ? place_block(chain, block.index, block.hash)
              : block.index > 0          ? place_block(chain, block.index - 1, block.parent)
                                         : Placement{};
      break;
    case Kind::Future:
    case Kind::Refused:
      // A block built on our tip is on our branch, so the refusal concerns the block itself. It
      // counts against the peer only when followed is set.
      if (block.parent == chain.tip_hash) {
        if (!followed) return {};
        return {PrimaryPlace::BlockRefused,
                fmt::format("block #{} {}: {}", block.index, block.hash, printable_peer_text(verdict.reason, kShownReason))};
      }
      // Any other parent leaves the refusal reason aside: only the parent's height can tell which
      // branch the block belongs to.
      [[fallthrough]];
    case Kind::Ahead:
    case Kind::HeldBack:
      // Its parent shows its branch where this chain holds that height.
      if (block.index > 0) found = place_block(chain, block.index - 1, block.parent);
      break;
  }
  // A matching parent makes place_block answer OnChain, which is dropped here: a block that was
  // not taken must not open the way for writes.
  if (!off_chain(found.place)) return {};
  return found;
}

// Returns a copy, so the caller can read it without the lock. An unknown URL gets a default
// standing and no entry is created.
PrimaryStanding PrimaryStandings::of(const std::string& url) {
  util::MutexLock lock(mu_);
  auto it = standings_.find(url);
  return it == standings_.end() ? PrimaryStanding{} : it->second;
}

// Returns true when the place or its reason changed. An Unknown placement carries no finding, so
// it leaves the earlier standing as it was.
bool PrimaryStandings::place(const std::string& url, Placement placement) {
  if (placement.place == PrimaryPlace::Unknown) return false;
  PrimaryPlace before;
  std::string before_why;
  bool own_chain = false;
  {
    util::MutexLock lock(mu_);
    PrimaryStanding& standing = standings_[url];
    before = standing.place;
    // An entry that leads here stays so.
    if (before == PrimaryPlace::ThisNode) return false;
    // A finding means the peer was reached, so this is cleared even when the next line keeps the
    // place unchanged.
    standing.unreached.clear();
    // Matching an older block does not show that the refused one is now accepted, so writes stay
    // closed until took_block. Other findings may still replace BlockRefused.
    if (before == PrimaryPlace::BlockRefused && placement.place == PrimaryPlace::OnChain) return false;
    // Only a primary's branch can be the data folder's own: a relay's is
    // its own primary's business.
    own_chain = placement.place == PrimaryPlace::OtherBranch && placement.index < held_at_start_ &&
                !standing.relay.value_or(false);
    before_why = std::exchange(standing.why, placement.why);
    standing.place = placement.place;
    standing.own_chain = own_chain;
  }
  // Logged from copies once the lock is released, so a slow sink does not hold up other threads
  // asking for a standing.
  if (log_) log_move(*log_, data_dir_, config_file_, url, before, before_why, placement, own_chain);
  return before != placement.place || before_why != placement.why;
}

// The only way from BlockRefused back to OnChain; for a peer in another place it changes nothing.
void PrimaryStandings::took_block(const std::string& url) {
  {
    util::MutexLock lock(mu_);
    auto it = standings_.find(url);
    if (it == standings_.end() || it->second.place != PrimaryPlace::BlockRefused) return;
    it->second.place = PrimaryPlace::OnChain;
    it->second.why.clear();
  }
  if (log_)
    log_->out(fmt::format("✅ Nœud primaire {} : son bloc est de nouveau pris par ce relais : écritures transmises",
                          printable_url(url)));
}

// Losing contact takes back only OnChain, so writes wait for a new look. Refusing places stand,
// since silence does not disprove them.
void PrimaryStandings::lost(const std::string& url, std::string why) {
  util::MutexLock lock(mu_);
  PrimaryStanding& standing = standings_[url];
  if (standing.place == PrimaryPlace::OnChain) standing.place = PrimaryPlace::Unknown;
  // An empty reason never overwrites a specific one noted earlier; it becomes "no answer" only
  // when none is noted.
  if (!why.empty() || standing.unreached.empty()) standing.unreached = why.empty() ? "no answer" : std::move(why);
}

// Clears the unreached note without touching the place: an answer alone does not show which chain
// the peer holds.
void PrimaryStandings::answered(const std::string& url) {
  util::MutexLock lock(mu_);
  if (auto it = standings_.find(url); it != standings_.end()) it->second.unreached.clear();
}

// Warns when all listed primaries, leaving out those that are this node, are known to be relays.
void PrimaryStandings::note_role(const std::string& url, bool relay) {
  std::string line;
  {
    util::MutexLock lock(mu_);
    standings_[url].relay = relay;
    std::string relays;
    bool none_primary = true;
    for (const auto& entry : primaries_) {
      auto it = standings_.find(entry);
      if (it != standings_.end() && it->second.place == PrimaryPlace::ThisNode) continue;
      // A peer whose role is not yet known may be a primary, so it is enough to hold the warning
      // back.
      if (it == standings_.end() || !it->second.relay.value_or(false)) {
        none_primary = false;
        break;
      }
      relays += (relays.empty() ? "" : ", ") + printable_url(entry);
    }
    // An empty list, or one naming only this node, leaves relays empty and gives no warning.
    none_primary = none_primary && !relays.empty();
    if (none_primary && !said_no_primary_)
      line = fmt::format(
          "⚠️  Aucun nœud primaire parmi les nœuds que ce relais nomme ({} : des relais, d'après leur /node_identity) : "
          "une écriture n'aboutit que si l'un d'eux la transmet à un nœud qui écrit. Un réseau a un nœud primaire, "
          "démarré sans --peers ni SEED_PEERS (ou avec PRIMARY_NODE_URL le désignant)",
          relays);
    // Says it once per spell: the flag falls when a possible primary appears, so the warning can
    // come again if that changes back.
    said_no_primary_ = none_primary;
  }
  if (log_ && !line.empty()) log_->err(line);
}

// The count is raised under the lock before waiters are woken, so a woken thread sees the new
// value.
void PrimaryStandings::looked(const std::string& url) {
  {
    util::MutexLock lock(mu_);
    ++standings_[url].looks;
  }
  looked_.notify_all();
}

// The caller passes the count it saw earlier: with 3, only a fourth look ends the wait. One
// finished between that reading and this call is noticed at once, without waiting.
PrimaryStanding PrimaryStandings::wait_for_look(const std::string& url, std::uint64_t looks,
                                                std::chrono::steady_clock::time_point deadline) {
  util::UniqueLock lock(mu_);
  for (;;) {
    auto it = standings_.find(url);
    if (it != standings_.end() && it->second.looks > looks) return it->second;
    // A wake-up may concern another URL, so the loop checks again until the wait reports the
    // deadline.
    if (!lock.wait_until(looked_, deadline)) break;
  }
  // After the deadline the latest standing is returned even without a new look, so the caller must
  // still judge its place.
  auto it = standings_.find(url);
  return it == standings_.end() ? PrimaryStanding{} : it->second;
}

}  // namespace http_sync
