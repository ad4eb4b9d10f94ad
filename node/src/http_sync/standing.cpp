#include "http_sync/standing.hpp"

#include <fmt/format.h>

#include "http_sync/sync_state.hpp"
#include "zcore/zblock/zblock_codec.hpp"
#include "zcore/zchain/blockchain.hpp"

namespace http_sync {

namespace {

// A hash or genesis id a peer sent is printed only this long.
constexpr std::size_t kShownPeerId = 80;

}  // namespace

bool off_chain(PrimaryPlace place) {
  return place == PrimaryPlace::OtherBranch || place == PrimaryPlace::OtherNetwork;
}

WriteGate write_gate(PrimaryPlace place) {
  switch (place) {
    case PrimaryPlace::OnChain:
      return WriteGate::Pass;
    case PrimaryPlace::Unknown:
      return WriteGate::AwaitLook;
    case PrimaryPlace::OtherBranch:
    case PrimaryPlace::OtherNetwork:
      break;
  }
  return WriteGate::Refuse;
}

Placement place_block(const zchain::Blockchain& chain, std::uint64_t index, std::string_view hash) {
  if (index >= chain.height) return {};
  std::string ours;
  if (index + 1 == chain.height) {
    ours = chain.tip_hash;
  } else if (auto block = zchain::block_by_index(chain, index)) {
    ours = zblock::hash_block(*block);
  } else {
    return {};
  }
  if (ours == hash) return {PrimaryPlace::OnChain, {}};
  return {PrimaryPlace::OtherBranch, fmt::format("at height {} it holds block {} where this relay holds block {}", index,
                                                 printable_peer_text(hash, kShownPeerId), ours)};
}

Placement other_chain_id(std::uint64_t theirs, std::uint64_t ours) {
  return {PrimaryPlace::OtherNetwork, fmt::format("its chain id is {}, this relay's is {}", theirs, ours)};
}

Placement other_genesis(std::string_view theirs, std::string_view ours) {
  return {PrimaryPlace::OtherNetwork, fmt::format("its genesis block is {}, this relay's is {}",
                                                  printable_peer_text(theirs, kShownPeerId), ours)};
}

PrimaryStanding PrimaryStandings::of(const std::string& url) {
  util::MutexLock lock(mu_);
  auto it = standings_.find(url);
  return it == standings_.end() ? PrimaryStanding{} : it->second;
}

bool PrimaryStandings::place(const std::string& url, Placement placement) {
  if (placement.place == PrimaryPlace::Unknown) return false;
  PrimaryPlace before;
  {
    util::MutexLock lock(mu_);
    PrimaryStanding& standing = standings_[url];
    before = standing.place;
    standing.place = placement.place;
    standing.why = placement.why;
  }
  if (before == placement.place) return false;
  if (log_) {
    if (off_chain(placement.place))
      log_->err(fmt::format("⛔ Nœud primaire {} sur {} ({}) : écritures refusées", printable_url(url),
                            placement.place == PrimaryPlace::OtherBranch ? "une autre branche" : "un autre réseau",
                            placement.why));
    else if (off_chain(before))
      log_->out(fmt::format("✅ Nœud primaire {} de nouveau sur la chaîne de ce relais : écritures transmises",
                            printable_url(url)));
  }
  return true;
}

void PrimaryStandings::lost(const std::string& url) {
  util::MutexLock lock(mu_);
  auto it = standings_.find(url);
  if (it != standings_.end() && it->second.place == PrimaryPlace::OnChain) it->second.place = PrimaryPlace::Unknown;
}

void PrimaryStandings::looked(const std::string& url) {
  {
    util::MutexLock lock(mu_);
    ++standings_[url].looks;
  }
  looked_.notify_all();
}

PrimaryStanding PrimaryStandings::wait_for_look(const std::string& url, std::uint64_t looks,
                                                std::chrono::steady_clock::time_point deadline) {
  util::UniqueLock lock(mu_);
  for (;;) {
    auto it = standings_.find(url);
    if (it != standings_.end() && it->second.looks > looks) return it->second;
    if (!lock.wait_until(looked_, deadline)) break;
  }
  auto it = standings_.find(url);
  return it == standings_.end() ? PrimaryStanding{} : it->second;
}

}  // namespace http_sync
