#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "tests/support/pty.h"

namespace stickbridge::testing {

// A controller behind a USB serial adapter at 115200 8N1, in time, as the
// host sees it. A frame the host writes takes its bytes' time on the line to
// reach the controller; the controller begins its answer a turnaround after
// the frame's last byte and sends it at the line's pace; the adapter hands
// what it has received to the host in packets of at most 62 bytes (an FTDI
// chip's), each as soon as it is full, and a part-filled one once no byte
// has come for its latency timer (16 ms by default, 1 ms in low-latency
// mode). The model only computes times; ControllerSim::StartAdapter runs it
// on the clock. All in this header, so that whatever builds the simulator
// from its sources gets it without a file more.
class AdapterModel {
 public:
  using Clock = std::chrono::steady_clock;
  // Ten bits (start, eight data, stop) at 115200 baud: 86.8 us.
  static constexpr std::chrono::nanoseconds kByteTime{1000000000LL * 10 / 115200};
  static constexpr std::size_t kPacketSize = 62;

  struct Timing {
    std::chrono::microseconds turnaround{500};  // from a frame's last byte to the answer's first
    std::chrono::microseconds latency{1000};    // the adapter's latency timer
    // The most bytes the host gets in one hand-over: an FTDI chip's 62, or 1
    // for a line the host reads byte by byte as it comes.
    std::size_t packetSize = kPacketSize;
    // False for a native USB controller: frames and answers cross at once,
    // an answer whole, with no line time; its latency is then 0.
    bool onTheLine = true;
  };
  // A controller on a plain 115200 line, whose bytes reach the host one by one.
  static Timing Line(std::chrono::microseconds turnaround) { return {turnaround, {}, 1, true}; }
  // A native USB controller that answers this long after a frame, whole.
  static Timing Native(std::chrono::microseconds turnaround) { return {turnaround, {}, 4096, false}; }

  explicit AdapterModel(Timing timing) : timing_(timing) {}

  // The host wrote a frame of frameSize bytes at this moment; the controller
  // answers it with these bytes (none: it stays silent), late by this much
  // more than its turnaround.
  void FrameWritten(Clock::time_point written, std::size_t frameSize, const Bytes& answer,
                    std::chrono::microseconds late = {});

  // When the adapter hands over its next packet; none while nothing is on its way.
  std::optional<Clock::time_point> NextHandOver() const;

  // The packets handed over up to this moment and not yet taken, in order.
  std::vector<Bytes> HandOversUntil(Clock::time_point now);

 private:
  struct LineByte {
    Clock::time_point arrives;  // at the adapter, once its stop bit is in
    std::uint8_t value;
  };

  const Timing timing_;
  Clock::time_point toControllerFreeAt_{};
  Clock::time_point toHostFreeAt_{};
  std::deque<LineByte> line_;  // from the controller, not yet at the adapter
  Bytes packet_;               // at the adapter, not yet handed over
  Clock::time_point lastByteAt_{};
};

inline void AdapterModel::FrameWritten(Clock::time_point written, std::size_t frameSize, const Bytes& answer,
                                       std::chrono::microseconds late) {
  const std::chrono::nanoseconds byteTime = timing_.onTheLine ? kByteTime : std::chrono::nanoseconds{};
  const Clock::time_point frameIn = std::max(written, toControllerFreeAt_) + byteTime * frameSize;
  toControllerFreeAt_ = frameIn;
  if (answer.empty()) return;
  // The controller answers frames in turn, never two at once.
  Clock::time_point arrives = std::max(frameIn + timing_.turnaround + late, toHostFreeAt_);
  for (const std::uint8_t value : answer) {
    arrives += byteTime;
    line_.push_back({arrives, value});
  }
  toHostFreeAt_ = arrives;
}

inline std::optional<AdapterModel::Clock::time_point> AdapterModel::NextHandOver() const {
  std::size_t held = packet_.size();
  Clock::time_point last = lastByteAt_;
  for (const LineByte& byte : line_) {
    if (held > 0 && last + timing_.latency < byte.arrives) return last + timing_.latency;
    last = byte.arrives;
    if (++held == timing_.packetSize) return last;
  }
  if (held > 0) return last + timing_.latency;
  return std::nullopt;
}

inline std::vector<Bytes> AdapterModel::HandOversUntil(Clock::time_point now) {
  std::vector<Bytes> packets;
  for (;;) {
    const bool timerFirst =
        !packet_.empty() && (line_.empty() || lastByteAt_ + timing_.latency < line_.front().arrives);
    if (timerFirst) {
      if (lastByteAt_ + timing_.latency > now) break;
      packets.push_back(std::move(packet_));
      packet_.clear();
      continue;
    }
    if (line_.empty() || line_.front().arrives > now) break;
    packet_.push_back(line_.front().value);
    lastByteAt_ = line_.front().arrives;
    line_.pop_front();
    if (packet_.size() == timing_.packetSize) {
      packets.push_back(std::move(packet_));
      packet_.clear();
    }
  }
  return packets;
}

}  // namespace stickbridge::testing
