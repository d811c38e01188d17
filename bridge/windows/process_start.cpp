#include "base/windows/windows_api.h"
#include "bridge/system.h"

namespace stickbridge {

// A library loaded by name from here on (the system's own, loaded late) is
// taken from the system's folders and the program's, never from the current
// folder or PATH, where anybody may have put a file of that name. A Windows
// process's own handles never take the numbers of its standard streams, so
// a stream closed at start needs nothing.
void StartProcess() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS); }

}  // namespace stickbridge
