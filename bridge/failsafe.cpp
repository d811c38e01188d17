#include "bridge/failsafe.h"

#include <algorithm>

#include "bridge/bridge_run.h"

namespace stickbridge {

void Failsafe::Begin(std::int64_t nowMicroseconds) {
  if (watching_) return;
  watching_ = true;
  lastReply_ = nowMicroseconds;
}

void Failsafe::Fed(std::int64_t nowMicroseconds) {
  watching_ = true;
  lastReply_ = nowMicroseconds;
  repliedSinceCentred_ = centred_;
}

Failsafe::Step Failsafe::Look(std::int64_t nowMicroseconds) {
  if (!Watching()) return Step::kNone;
  if (centred_) {
    if (!repliedSinceCentred_) return Step::kNone;
    centred_ = false;
    repliedSinceCentred_ = false;
    return Step::kReplied;
  }
  // Not looked at again once centred, so that a silence of any length
  // centres once.
  if (nowMicroseconds < CentreAt()) return Step::kNone;
  centred_ = true;
  return Step::kCentre;
}

std::int64_t Failsafe::CentreAt() const {
  if (!Watching() || centred_) return kNever;
  return lastReply_ + allowedMicroseconds_;
}

namespace {

// A centring this late or less is on time: the cycle looks once a pass.
constexpr int kOnTimeMilliseconds = static_cast<int>(kPassMicroseconds / 1000);

}  // namespace

void RunFailsafe::LinkRunning() {
  if (failsafe_.On()) failsafe_.Begin(clock_.NowMicroseconds());
}

void RunFailsafe::Fed() {
  if (failsafe_.On()) failsafe_.Fed(clock_.NowMicroseconds());
}

// Without a failsafe at work the clock is not read.
void RunFailsafe::Look() {
  if (!failsafe_.Watching()) return;
  const std::int64_t now = clock_.NowMicroseconds();
  switch (failsafe_.Look(now)) {
    case Failsafe::Step::kCentre:
      Centre(now);
      break;
    case Failsafe::Step::kReplied:
      Print(output_, "Replies came again: sticks follow the controller\n");
      break;
    case Failsafe::Step::kNone:
      break;
  }
}

// The line gives the time that really passed, in whole milliseconds, where
// the cycle could look only later than the failsafe's time and one pass:
// after a long pass, or on a machine that held it up. Within a pass of its
// time the centring is on time, and the line is the one it always was.
void RunFailsafe::Centre(std::int64_t nowMicroseconds) {
  feeder_.Centre();
  const std::int64_t passed = failsafe_.SinceReply(nowMicroseconds) / 1000;
  const int milliseconds = static_cast<int>(std::min<std::int64_t>(passed, std::numeric_limits<int>::max()));
  const int allowed = failsafe_.Milliseconds();
  if (milliseconds - allowed <= kOnTimeMilliseconds) {
    Print(output_, "No reply for %d ms: sticks centred\n", allowed);
  } else {
    Print(output_, "No reply for %d ms: sticks centred after %d ms\n", allowed, milliseconds);
  }
}

}  // namespace stickbridge
