#pragma once

namespace stickbridge {

// Watches a run for a controller that has stopped answering: silent,
// sending only garbage, or behind a port that is lost and waited for. It is
// told of every pass of the cycle and says when the joystick is to be
// centred (once, after the time given without a whole reply) and when the
// replies came again. It counts passes of the cycle, whose clock is its only
// clock. Time 0 switches it off.
class Failsafe {
 public:
  enum class Step { kNone, kCentre, kReplied };

  static constexpr int kDefaultMilliseconds = 500;
  static constexpr int kLeastMilliseconds = 50;
  static constexpr int kMostMilliseconds = 60000;

  Failsafe(int milliseconds, int passMilliseconds)
      : passesAllowed_(milliseconds <= 0 ? 0 : (milliseconds + passMilliseconds - 1) / passMilliseconds) {}

  bool On() const { return passesAllowed_ > 0; }
  // One pass ended; fed says whether it fed a whole reply.
  Step Pass(bool fed);

 private:
  const int passesAllowed_;
  int passesWithoutReply_ = 0;
  bool centred_ = false;
};

}  // namespace stickbridge
