#include "bridge/failsafe.h"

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

}  // namespace stickbridge
