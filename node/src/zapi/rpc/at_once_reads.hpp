#pragma once
// Lookups of a few records (a receipt, a transaction by its hash: what every
// wallet polls until its transaction is sealed) read the store's views where
// the request is taken, once the chain lock is let go, and are answered
// there: a lookup that finds nothing or a small record costs microseconds,
// and sent to the answer runners it would wait behind their large answers.
// Only a lookup that meets a record of many bytes, or whose answer is large,
// is made on a runner.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zapi/rpc/jsonrpc.hpp"
#include "zcore/kv_store.hpp"

namespace zapi {

/// The store's views a lookup reads, read first where the request is taken:
/// they give records while those given come to at most `budget` bytes. A
/// record past that reads as absent and puts the reads `over`, after which
/// every record reads as absent: what was made of them is dropped, and the
/// lookup is made again on an answer runner once `open` lets every record
/// through (the one met is given from memory, not read again). The reads
/// are made by one thread at a time: where the request is taken, then on the
/// runner the lookup is handed to.
class AtOnceReads : public std::enable_shared_from_this<AtOnceReads> {
 public:
  explicit AtOnceReads(std::size_t budget);

  /// `view` read through these reads; none stays none.
  std::shared_ptr<zcore::KvReader> through(std::shared_ptr<zcore::KvReader> view);
  bool over() const { return over_; }
  void open() { open_ = true; }

 private:
  class Reader;
  ztypes::Result<std::optional<std::string>> get(zcore::KvReader& view, std::string_view key);

  std::size_t left_;
  bool over_ = false;
  bool open_ = false;
  std::optional<std::pair<std::string, std::string>> met_;  // the record that put the reads over
};

/// What a lookup read: the bytes its answer costs (kBytesMadeAtOnce bounds
/// those made at once), and how that answer is made of it, reading nothing.
struct LookedUp {
  std::size_t bytes = 0;
  std::function<JsonRpcResponse()> answer;
};

/// A lookup's answer (`look_up` reads only through `reads`): looked up at
/// once, and its answer made there too unless it is large; when the reads
/// went over, or `large` is known already, looked up and made on an answer
/// runner (large_answers.hpp: make_answer, with its bounds). No lock held.
JsonRpcResponse answer_lookup(node::AppState& state, const RpcContext& ctx, const std::shared_ptr<AtOnceReads>& reads,
                              std::function<LookedUp()> look_up, bool large = false);

}  // namespace zapi
