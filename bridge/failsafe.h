#pragma once

#include <cstdint>
#include <limits>

#include "base/fine_clock.h"
#include "base/text_output.h"
#include "feeder/joystick_feeder.h"

namespace stickbridge {

// Watches a run for a controller that has stopped answering: silent,
// sending only garbage, or behind a port that is lost and waited for. It
// keeps the time of the last whole reply by the cycle's clock and, looked
// at, says when the joystick is to be centred (once, when the time given
// has passed without a whole reply, however long the passes between the
// looks were) and when the replies came again. Time 0 switches it off.
class Failsafe {
 public:
  enum class Step { kNone, kCentre, kReplied };

  static constexpr int kDefaultMilliseconds = 500;
  static constexpr int kLeastMilliseconds = 50;
  static constexpr int kMostMilliseconds = 60000;
  // The time of a centring that is not to come.
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  explicit Failsafe(int milliseconds)
      : allowedMicroseconds_(milliseconds <= 0 ? 0 : std::int64_t{milliseconds} * 1000) {}

  bool On() const { return allowedMicroseconds_ > 0; }
  // The time it was given, in milliseconds; 0 when it is off.
  int Milliseconds() const { return static_cast<int>(allowedMicroseconds_ / 1000); }
  // Whether a look could give a step: on, and the watch has begun.
  bool Watching() const { return On() && watching_; }
  // The watch begins at this time, as if a reply had been fed then; a
  // watch already begun goes on.
  void Begin(std::int64_t nowMicroseconds);
  // A whole reply was fed at this time; it begins the watch too.
  void Fed(std::int64_t nowMicroseconds);
  // What is to be done at this time.
  Step Look(std::int64_t nowMicroseconds);
  // When a look would centre the joystick; kNever while it would not.
  std::int64_t CentreAt() const;
  // How long it has been, at this time, since the last whole reply (or the
  // watch's beginning).
  std::int64_t SinceReply(std::int64_t nowMicroseconds) const { return nowMicroseconds - lastReply_; }

 private:
  const std::int64_t allowedMicroseconds_;
  std::int64_t lastReply_ = 0;
  bool watching_ = false;
  bool centred_ = false;
  bool repliedSinceCentred_ = false;
};

// The failsafe at work beside a run's cycle: it keeps its time by the
// cycle's clock, centres the joystick when that time has passed and says
// so, and says so again when replies come back. Switched off, it reads no
// clock and does nothing.
class RunFailsafe {
 public:
  RunFailsafe(int milliseconds, FineClock& clock, JoystickFeeder& feeder, TextOutput& output)
      : failsafe_(milliseconds), clock_(clock), feeder_(feeder), output_(output) {}

  // The link runs. The watch begins with the first poll: before it the
  // joystick is still as the driver reset it, centred.
  void LinkRunning();
  // The cycle has just fed a whole reply: the time counts from here.
  void Fed();
  // Once a pass, and at the time Due gave.
  void Look();
  // When, by the cycle's clock, the joystick is next to be centred
  // (Failsafe::kNever while it is not), for a sleep longer than a pass.
  std::int64_t Due() const { return failsafe_.CentreAt(); }

 private:
  void Centre(std::int64_t nowMicroseconds);

  Failsafe failsafe_;
  FineClock& clock_;
  JoystickFeeder& feeder_;
  TextOutput& output_;
};

}  // namespace stickbridge
