/*
 * Keeps the two requests as ready-made bytes and turns a reply into channel values; a read must
 * pass IsWholeReply before it goes to DecodeReply, which checks no length itself.
 */
#include "bridge/controller_frames.h"

namespace stickbridge {

const RequestFrame StartFrame = {0x55, 0xAA, 0x55, 0xAA, 0x1E, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x00,
                                 0x80, 0x00, 0x04, 0x04, 0x74, 0x94, 0x35, 0x00, 0xD8, 0xC0, 0x41, 0x00,
                                 0x30, 0xF6, 0x08, 0x00, 0x00, 0xF6, 0x69, 0x9C, 0x01, 0xE8};

const RequestFrame PollFrame = {0x55, 0xAA, 0x55, 0xAA, 0x1E, 0x00, 0x01, 0x00, 0x00, 0x1C, 0x02, 0x00,
                                0x80, 0x00, 0x06, 0x01, 0x28, 0x97, 0xAE, 0x03, 0x28, 0x36, 0xA4, 0x03,
                                0x28, 0x36, 0xA4, 0x03, 0xAB, 0xA7, 0x30, 0x00, 0x03, 0x53};

bool IsWholeReply(const std::uint8_t* bytes, std::size_t count) {
  // The size is compared first, so an empty read gives false without bytes[0] being touched.
  return count == ControllerReply::kSize && bytes[0] == ControllerReply::kFirstByte;
}

namespace {

std::int32_t Channel(const std::uint8_t* reply, std::size_t lowOffset) {
  const auto word = static_cast<std::uint16_t>(reply[lowOffset] | reply[lowOffset + 1] << 8);
  // Passing through the signed 16-bit type restores the sign before widening: bytes 0xFE 0xFF make
  // the word 65534, returned as -2.
  return static_cast<std::int16_t>(word);
}

}  // namespace

ChannelValues DecodeReply(const std::uint8_t* reply) {
  using namespace ControllerReply;
  return {Channel(reply, kLeftHorizontal), Channel(reply, kLeftVertical), Channel(reply, kRightHorizontal),
          Channel(reply, kRightVertical), Channel(reply, kSwitch)};
}

}  // namespace stickbridge
