// A peer's byte stream cut into frames the way the reader does: a length
// above the limit ends the stream, and every payload that decodes must
// encode to its announced size and decode again to the same message.
#include <cstdlib>
#include <string>

#include "znet/message.hpp"

using namespace znet;

namespace {

void check_round_trip(const P2pMessage& message) {
  auto payload = encode_p2p_message(message);
  if (!payload.ok() || payload->size() != p2p_message_size(message)) std::abort();
  auto again = decode_p2p_message(*payload);
  if (!again.ok() || !(*again == message)) std::abort();
  auto frame = encode_frame(message);
  if (!frame.ok() || *frame != frame_p2p_message(*payload)) std::abort();
  if (frame_length(frame->data()) != payload->size()) std::abort();
}

// The bound itself, once: a ping that fills the payload exactly is sent,
// one byte more is refused by both encoders.
void check_bound() {
  Ping ping{std::string(kMaxFramePayload - 4 - 8, 'a')};
  if (!encode_p2p_message(ping).ok() || !encode_frame(ping).ok()) std::abort();
  ping.text.push_back('a');
  if (encode_p2p_message(ping).ok() || encode_frame(ping).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check_bound();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t offset = 0;
  while (size - offset >= 4) {
    const std::uint32_t length = frame_length(data + offset);
    if (length > kMaxFramePayload) return 0;
    if (size - offset - 4 < length) return 0;
    auto decoded = decode_p2p_message(std::span(data + offset + 4, length));
    offset += 4 + std::size_t{length};
    if (decoded.ok()) check_round_trip(*decoded);
  }
  return 0;
}
