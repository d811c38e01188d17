#include "bridge/failsafe.h"

namespace stickbridge {

Failsafe::Step Failsafe::Pass(bool fed) {
  if (!On()) return Step::kNone;
  if (fed) {
    passesWithoutReply_ = 0;
    const bool wasCentred = centred_;
    centred_ = false;
    return wasCentred ? Step::kReplied : Step::kNone;
  }
  // Counted no further once centred, so that a silence of any length
  // centres once.
  if (centred_ || ++passesWithoutReply_ < passesAllowed_) return Step::kNone;
  centred_ = true;
  return Step::kCentre;
}

}  // namespace stickbridge
