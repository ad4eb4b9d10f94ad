/*
 * Lets a lookup try its reads against a byte budget and, when that runs out, repeats the whole
 * lookup on an answer runner. Each view is wrapped in a Reader that sends single-key reads to one
 * shared AtOnceReads, so several views spend one budget. answer_lookup drops the first result if
 * the reads went over, then opens them before handing the same callable on.
 */
#include "zapi/rpc/at_once_reads.hpp"

#include "zapi/rpc/large_answers.hpp"

namespace zapi {

class AtOnceReads::Reader final : public zcore::KvReader {
 public:
  Reader(std::shared_ptr<AtOnceReads> reads, std::shared_ptr<zcore::KvReader> view)
      : reads_(std::move(reads)), view_(std::move(view)) {}

  ztypes::Result<std::optional<std::string>> get(std::string_view key) override { return reads_->get(*view_, key); }

  ztypes::Status scan_prefix_from(std::string_view prefix, std::string_view from,
                                  const std::function<bool(std::string_view, std::string_view)>& visit) override {
    // A listing is no lookup: its records are read on a runner.
    if (!reads_->open_) {
      reads_->over_ = true;
      return {};
    }
    return view_->scan_prefix_from(prefix, from, visit);
  }

  bool expired() const override { return view_->expired(); }

 private:
  std::shared_ptr<AtOnceReads> reads_;
  std::shared_ptr<zcore::KvReader> view_;
};

AtOnceReads::AtOnceReads(std::size_t budget) : left_(budget) {}

std::shared_ptr<zcore::KvReader> AtOnceReads::through(std::shared_ptr<zcore::KvReader> view) {
  if (!view) return view;
  return std::make_shared<Reader>(shared_from_this(), std::move(view));
}

ztypes::Result<std::optional<std::string>> AtOnceReads::get(zcore::KvReader& view, std::string_view key) {
  using Value = std::optional<std::string>;
  if (open_) {
    if (met_ && met_->first == key) {
      // Given out once: the text is moved away, so a second read of this key goes to the view.
      Value value = std::move(met_->second);
      met_.reset();
      return value;
    }
    return view.get(key);
  }
  if (over_) return Value{};
  auto value = view.get(key);
  if (!value.ok() || !value->has_value()) return value;
  // With a budget of 100, records of 60 and 40 bytes pass and leave 0; a further record of 1 byte
  // goes over. Missing records and failed reads cost nothing.
  if ((*value)->size() > left_) {
    over_ = true;
    met_.emplace(std::string(key), std::move(**value));
    return Value{};
  }
  left_ -= (*value)->size();
  return value;
}

JsonRpcResponse answer_lookup(node::AppState& state, const RpcContext& ctx, const std::shared_ptr<AtOnceReads>& reads,
                              std::function<LookedUp()> look_up, bool large) {
  if (!large) {
    LookedUp found = look_up();
    if (!reads->over()) return make_answer(state, ctx, found.bytes > kBytesMadeAtOnce, std::move(found.answer));
  }
  reads->open();
  return make_answer(state, ctx, true, [look_up = std::move(look_up)] { return look_up().answer(); });
}

}  // namespace zapi
