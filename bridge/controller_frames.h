#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "feeder/joystick_feeder.h"

namespace stickbridge {

// The controller speaks in fixed frames: two requests we send, one reply we
// decode. Nothing in them is computed or verified; they go out byte for byte.
using RequestFrame = std::array<std::uint8_t, 34>;

// Sent once, right after the link is up.
extern const RequestFrame StartFrame;
// Sent at the start of every pass of the poll cycle.
extern const RequestFrame PollFrame;

// The controller's answer to a poll: 76 bytes starting with 0x55, holding
// five signed 16-bit little-endian channels at fixed offsets (each the
// offset of the channel's low byte).
namespace ControllerReply {
constexpr std::size_t kSize = 76;
constexpr std::uint8_t kFirstByte = 0x55;
constexpr std::size_t kRHori = 31;
constexpr std::size_t kRVert = 35;
constexpr std::size_t kLVert = 39;
constexpr std::size_t kLHori = 43;
constexpr std::size_t kSwitchValue = 51;
}  // namespace ControllerReply

// The most one receive takes in: room for more than one reply, so that two
// replies arriving together are seen as too many bytes and dropped.
constexpr std::size_t kReceiveCapacity = 256;

// A read is fed only when it is exactly one whole reply: a partial, oversized
// or misaligned read is dropped whole, with no search for a frame start.
bool IsWholeReply(const std::uint8_t* bytes, std::size_t count);

// Takes the five channels out of a whole reply.
ChannelValues DecodeReply(const std::uint8_t* reply);

}  // namespace stickbridge
