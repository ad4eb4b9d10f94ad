#pragma once
// The open connections of one listener, by remote address. When the table is
// full a newcomer does not simply lose to whoever holds it: an idle connection
// of the address holding the most makes room, the last slots are kept for
// addresses that hold none, and those before them for addresses that hold
// few, so neither a handful of addresses nor many holding a few each (busy,
// so none can be closed) can lock everyone out.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "util/mutex.hpp"

namespace zapi::http {

class ConnectionTable {
 public:
  struct Limits {
    std::size_t max_connections = 16'384;
    std::size_t max_per_address = 1'024;
    /// Slots that only addresses holding fewer than `few` connections take.
    std::size_t reserve = 1'024;
    std::size_t few = 8;
    /// The last slots of all, which only addresses holding none take.
    std::size_t newcomers = 1'024;
  };

  /// One connection's slot. The connection marks itself busy while it works
  /// on a request; an idle one may be told to close (its `close` is called,
  /// under the table's lock: it must only hand the close to the connection).
  class Slot {
   public:
    /// Marks the connection busy; false once it was told to close.
    bool begin_work() {
      int idle = kIdle;
      return state_.compare_exchange_strong(idle, kBusy) || idle == kBusy;
    }
    /// Marks it idle again (waiting for the client), unless it was told to close.
    void end_work() {
      int busy = kBusy;
      state_.compare_exchange_strong(busy, kIdle);
    }

   private:
    friend class ConnectionTable;
    static constexpr int kIdle = 0, kBusy = 1, kEvicted = 2;
    std::atomic<int> state_{kIdle};
    std::string address_;
    std::function<void()> close_;
    std::list<Slot*>::iterator place_;
  };

  enum class Refusal { None, AddressFull, TableFull };
  struct Admission {
    std::shared_ptr<Slot> slot;  // null when refused
    Refusal refusal = Refusal::None;
    bool evicted = false;        // an idle connection was told to close to make room
  };

  explicit ConnectionTable(Limits limits) : limits_(limits) {}

  /// A slot for a connection from `address`, or why there is none.
  Admission admit(const std::string& address, std::function<void()> close);
  /// Gives the slot back (a connection that was told to close already has).
  void release(Slot& slot);
  std::size_t open() const;

 private:
  struct Holder {
    std::list<Slot*> slots;  // the oldest first
  };
  // How many may be open when an address holding `holds` asks for one more.
  std::size_t room_for(std::size_t holds) const;
  void add(Slot& slot) REQUIRES(mu_);
  void remove(Slot& slot) REQUIRES(mu_);
  bool evict_for(std::size_t newcomer_holds) REQUIRES(mu_);

  const Limits limits_;
  mutable util::Mutex mu_;
  std::unordered_map<std::string, Holder> holders_ GUARDED_BY(mu_);
  std::set<std::pair<std::size_t, std::string>, std::greater<>> by_count_ GUARDED_BY(mu_);  // (count, address), most first
  std::size_t open_ GUARDED_BY(mu_) = 0;
};

}  // namespace zapi::http
