#include <unistd.h>

#include "bridge/system.h"

namespace stickbridge {

// A terminal takes UTF-8 as it is.
void WriteStandardText(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace stickbridge
