// The view and the failsafe in the cycle allocate nothing: a program of its own,
// whose operator new counts every allocation of the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>

#include "bridge/failsafe.h"
#include "bridge/run_view.h"
#include "tests/support/scripted_console.h"

namespace {
std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace stickbridge {
namespace {

// A driver that takes everything and keeps only counts: a recording one
// would allocate for its own records.
class CountingDriver : public JoystickDriver {
 public:
  bool Enabled() override { return true; }
  std::string Vendor() override { return {}; }
  std::string Product() override { return {}; }
  std::string Version() override { return {}; }
  DeviceStatus QueryStatus(int) override { return kFree; }
  bool Acquire(int) override { return true; }
  void Reset(int) override {}
  bool SetAxis(int, Axis, std::int32_t value) override {
    centredAxes += value == kFullAxisRange.centre ? 1 : 0;
    return true;
  }
  bool SetButton(int, unsigned, bool) override { return ++buttons, true; }
  void Relinquish(int) override {}
  const SystemError& LastError() const override { return error_; }

  int centredAxes = 0;
  int buttons = 0;

 private:
  SystemError error_;
};

TEST(RunViewAllocations, NoneInTheCycleWithTheViewAndTheFailsafeAtWork) {
  testing::ScriptedConsole console;
  CountingDriver driver;
  RunView view(console, RunSettings::LiveView::kInPlace);
  JoystickFeeder feeder(driver, view);
  feeder.Attach(1, true, true);
  RunFailsafe failsafe(50, console, feeder, view);
  // Room for everything the passes below write, made before counting.
  console.transcript.reserve(1 << 20);
  console.sleeps.reserve(1 << 12);
  console.sleptAt.reserve(1 << 12);

  const std::size_t before = allocations;
  for (int pass = 0; pass < 1000; ++pass) {
    const bool fed = pass % 100 < 50;
    if (fed) {
      feeder.Feed({300, -300, 300, -300, 780});
      failsafe.Fed();
    }
    failsafe.Look();
    view.Passed({true, fed, false}, feeder.LastFed());
    if (pass % 300 == 299) view.LinkChanged(LinkState::kLost);
    console.Sleep(10);
  }
  const std::size_t during = allocations - before;

  EXPECT_EQ(during, 0u);
  // What the passes did: the view drawn a hundred times, and ten
  // centrings, each with its line and then one when replies came again.
  EXPECT_EQ(console.tryWrites, 100);
  EXPECT_EQ(driver.centredAxes, 10 * 4);
  EXPECT_EQ(driver.buttons, 500 + 10);
  EXPECT_NE(console.transcript.find("No reply for 50 ms: sticks centred\n"), std::string::npos);
}

}  // namespace
}  // namespace stickbridge
