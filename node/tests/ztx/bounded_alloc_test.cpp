// No length or count read from peer bytes reserves memory before it is
// checked against the bytes left: the largest single allocation made while
// decoding hostile input stays small. Global operator new is replaced in
// this test binary to watch it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "zcore/ztx/ztx_codec.hpp"
#include "ztypes/json_reader.hpp"

namespace {
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_watch.load(std::memory_order_relaxed)) {
    std::size_t prev = g_largest.load();
    while (size > prev && !g_largest.compare_exchange_weak(prev, size)) {
    }
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ztx {
namespace {

template <class F>
std::size_t largest_allocation(F&& f) {
  g_largest = 0;
  g_watch = true;
  f();
  g_watch = false;
  return g_largest;
}

Bytes with_u64_prefix(std::uint64_t v, Bytes rest) {
  Bytes out;
  write_u64(out, v);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(BoundedInput, HostileCountsAndLengths) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes tiny_tx;
  encode_tx_binary(ZTx{}, tiny_tx);
  const Case cases[] = {
      {"huge tx count", with_u64_prefix(UINT64_MAX, tiny_tx)},
      {"count of a million, one tx", with_u64_prefix(1'000'000, tiny_tx)},
      {"huge text length", with_u64_prefix(1, with_u64_prefix(1ULL << 40, Bytes(64, 'a')))},
      {"huge payload length", [] {
         Bytes b;
         write_u64(b, 1);
         ZTx tx;
         Bytes enc;
         encode_tx_binary(tx, enc);
         enc.resize(enc.size() - 8);  // drop the payload count
         b.insert(b.end(), enc.begin(), enc.end());
         write_u64(b, 1ULL << 40);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    std::size_t largest = largest_allocation([&] {
      ByteReader r(c.bytes);
      (void)decode_tx_list_binary(r);
    });
    // Bounded by the input's own size, far below what the lengths claim.
    EXPECT_LE(largest, 4096u) << c.what;
  }
}

TEST(BoundedInput, JsonArraysGrowOnlyAsElementsArrive) {
  std::string many(200'000, '[');
  std::size_t largest = largest_allocation([&] { (void)ztypes::parse_json_value(many); });
  EXPECT_LE(largest, 4096u);
}

}  // namespace
}  // namespace ztx
