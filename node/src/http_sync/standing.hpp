#pragma once
// Where a relay's primaries stand against the relay's own chain, as its
// catch-up and the blocks its primary's answers carry find them. The write
// path passes a write only to a primary on that chain whose blocks the chain
// takes: a write another chain takes, or one in a block this chain refuses,
// would never reach the relay.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.hpp"
#include "ztypes/log.hpp"

namespace zchain {
struct Blockchain;
struct ForeignVerdict;
}

namespace http_sync {

enum class PrimaryPlace : std::uint8_t {
  Unknown,       // not looked at since the relay started or since it last went silent
  OnChain,       // its chain holds the relay's (equal, ahead or behind on the same blocks)
  OtherBranch,   // same network, but a block where the relay holds another
  OtherNetwork,  // another chain id or genesis
  BlockRefused,  // on this chain, but this chain refuses its next block (its clock, a check)
  NotANode,      // what answers there does not speak HTTP (a P2P address given for a node's URL)
  ThisNode,      // the entry leads back to this node (a request sent there came back)
};

struct PrimaryStanding {
  PrimaryPlace place = PrimaryPlace::Unknown;
  /// What disagrees, in English for the write's refusal: the heights and
  /// hashes of another branch, the chain ids or geneses of another network,
  /// the block refused and why.
  std::string why;
  /// The catch-up's looks at it that ended (placed or not reached).
  std::uint64_t looks = 0;
  /// On another branch from a height this node held a block at when it
  /// started: its data folder holds a chain of its own.
  bool own_chain = false;
  /// Whether it names itself a relay in its identity, once it said.
  std::optional<bool> relay;
  /// Why it could not be reached, since it last answered; empty when it did.
  std::string unreached;
};

/// On another branch or network.
bool off_chain(PrimaryPlace place);

/// What a relay whose chain another branch than its primary's is told to
/// do: its data folder holds a chain of its own, which the primary's never
/// continues, and nothing is rolled back on its own. The folder is set by
/// DATA_DIR, or by the data_dir key of `config_file` when the node runs with
/// one. In English for a write's refusal, in French for the log.
std::string own_chain_remedy(std::string_view data_dir, std::string_view config_file, std::string_view primary);
std::string own_chain_remedy_line(std::string_view data_dir, std::string_view config_file, std::string_view primary);
/// The log's line for an entry found to lead back to this node.
std::string this_node_line(std::string_view url);
/// What a write for an entry that does not answer as a node's HTTP API is
/// told, in English.
std::string not_a_node_text(std::string_view url, std::string_view why);
/// What the log's lines about such an entry tell the user to do, in French.
inline constexpr std::string_view kNotANodeRemedyLine =
    "--peers, SEED_PEERS et PRIMARY_NODE_URL prennent l'URL HTTP d'un nœud (http://HÔTE:PORT, son port HTTP), pas "
    "son adresse P2P";

/// What the write path does with a write for a primary so placed: passes it
/// on, first waits for the catch-up's look at it, refuses it, or passes over
/// the entry (it is this node).
enum class WriteGate : std::uint8_t { Pass, AwaitLook, Refuse, Skip };
WriteGate write_gate(PrimaryPlace place);

struct Placement {
  PrimaryPlace place = PrimaryPlace::Unknown;
  std::string why;
  /// On another branch: the height where this chain holds another block.
  std::uint64_t index = 0;
};

/// Where a primary that holds block `hash` at `index` stands: OnChain when
/// it is this chain's block there, OtherBranch (naming both blocks) when
/// this chain holds another, Unknown when this chain does not reach `index`
/// or cannot read its block there. `hash` comes from the peer.
Placement place_block(const zchain::Blockchain& chain, std::uint64_t index, std::string_view hash);
/// A primary whose newest block is `tip`, that holds no block at `index`
/// where this chain holds one: a write it seals would land where this chain
/// holds another block already.
Placement place_behind(const zchain::Blockchain& chain, std::uint64_t index, std::uint64_t tip);
/// Another network, told by its chain id.
Placement other_chain_id(std::uint64_t theirs, std::uint64_t ours);
/// Another network, told by its genesis block (`theirs` comes from the peer).
Placement other_genesis(std::string_view theirs, std::string_view ours);

/// A block a relay's primary gave, as this chain's verdict on it names it.
struct OfferedBlock {
  std::uint64_t index = 0;
  std::string hash;
  std::string parent;
};
/// Where this chain's verdict (other than taken) on a primary's block places
/// that primary, under the chain lock the verdict was given under: on another
/// branch for a fork or a block whose parent this chain does not hold there;
/// BlockRefused for a block that links to the tip but that the chain's clock
/// or checks refuse, when the chain follows that primary (`followed`);
/// Unknown when the verdict says nothing against it.
Placement place_verdict(const zchain::Blockchain& chain, const OfferedBlock& block, const zchain::ForeignVerdict& verdict,
                        bool followed);

/// The standings of a relay's primaries, shared by its catch-up (which
/// places them) and its write path (which reads them, and waits for a look).
class PrimaryStandings {
 public:
  /// Changes of place are written to `log` (may be none). `held_at_start`
  /// is the chain's height when this node started: a branch from below it is
  /// the data folder's own (`data_dir`, set by `config_file` when not empty,
  /// named in what the relay is told). `primaries` are the relay's entries:
  /// when each names itself a relay, the log says the relay names no primary.
  explicit PrimaryStandings(ztypes::LogSink* log = nullptr, std::string data_dir = ".", std::uint64_t held_at_start = 0,
                            std::vector<std::string> primaries = {}, std::string config_file = {})
      : log_(log),
        data_dir_(std::move(data_dir)),
        config_file_(std::move(config_file)),
        held_at_start_(held_at_start),
        primaries_(std::move(primaries)) {}
  const std::string& data_dir() const { return data_dir_; }
  const std::string& config_file() const { return config_file_; }

  PrimaryStanding of(const std::string& url);
  /// A place found for it; Unknown changes nothing, nor does OnChain for one
  /// whose block is refused (only a block taken from it ends that). Whether
  /// anything changed; a refused block is logged once per block and reason.
  bool place(const std::string& url, Placement placement);
  /// This chain took a block from it: one whose block was refused is on
  /// this chain again, and writes go to it.
  void took_block(const std::string& url);
  /// It did not answer (`why`, when known): one on this chain must be looked
  /// at again before a write goes there (another process may answer there
  /// next); one on another chain stays there until a look finds it on this
  /// one, and one whose block is refused until a block is taken from it.
  void lost(const std::string& url, std::string why = {});
  /// It answered a request.
  void answered(const std::string& url);
  /// Its identity names it a relay (or not). Once every entry but those
  /// leading here is known to be a relay, the log says so, once.
  void note_role(const std::string& url, bool relay);
  /// A look at it ended, whatever it found.
  void looked(const std::string& url);
  /// Waits until a look at it ends beyond `looks`, or the deadline; its
  /// standing then.
  PrimaryStanding wait_for_look(const std::string& url, std::uint64_t looks,
                                std::chrono::steady_clock::time_point deadline);

 private:
  ztypes::LogSink* log_;
  const std::string data_dir_;
  const std::string config_file_;
  const std::uint64_t held_at_start_;
  const std::vector<std::string> primaries_;
  util::Mutex mu_;
  std::condition_variable looked_;
  std::map<std::string, PrimaryStanding> standings_ GUARDED_BY(mu_);
  bool said_no_primary_ GUARDED_BY(mu_) = false;
};

}  // namespace http_sync
