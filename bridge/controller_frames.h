#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace stickbridge {

// The controller speaks in fixed frames: two requests we send, one reply we
// decode. Nothing in them is computed or verified; they go out byte for byte.
using RequestFrame = std::array<std::uint8_t, 34>;

// Sent once, right after the link is up.
extern const RequestFrame StartFrame;
// Sent at the start of every pass of the poll cycle.
extern const RequestFrame PollFrame;

// The controller's answer to a poll: 76 bytes starting with 0x55, holding
// five signed 16-bit little-endian channels at fixed offsets.
namespace ControllerReply {
constexpr std::size_t kSize = 76;
constexpr std::uint8_t kFirstByte = 0x55;
constexpr std::size_t kRightHorizontal = 31;
constexpr std::size_t kRightVertical = 35;
constexpr std::size_t kLeftVertical = 39;
constexpr std::size_t kLeftHorizontal = 43;
constexpr std::size_t kSwitch = 51;
}  // namespace ControllerReply

struct ChannelValues {
  std::int32_t lHori;
  std::int32_t lVert;
  std::int32_t rHori;
  std::int32_t rVert;
  std::int32_t switchValue;
};

// A read is fed only when it is exactly one whole reply: a partial, oversized
// or misaligned read is dropped whole, with no search for a frame start.
bool IsWholeReply(const std::uint8_t* bytes, std::size_t count);

// Takes the five channels out of a whole reply.
ChannelValues DecodeReply(const std::uint8_t* reply);

}  // namespace stickbridge
