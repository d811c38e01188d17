// stickbridgew.exe, the background program: the bridge with no console
// window. It is built for the GUI subsystem, so nothing opens on screen
// when it starts, from stickbridge.exe --background or from the Run key at
// logon. It takes --background and the run options, and nothing else: it
// has no console to ask questions on or to print an answer to.
#include "bridge/options.h"
#include "bridge/system.h"
#include "bridge/windows/background_run.h"

int main(int argc, char** argv) {
  using namespace stickbridge;
  StartProcess();
  const CommandLine line = ParseCommandLine(argc, argv, false, true);
  if (line.action != CommandLine::Action::kBackground) return 2;
  return RunInBackground(line);
}
