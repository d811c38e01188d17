#include "bridge/system.h"

namespace stickbridge {

// A Windows process's own handles never take the numbers of its standard
// streams, so a stream closed at start needs nothing.
void OpenMissingStandardStreams() {}

}  // namespace stickbridge
