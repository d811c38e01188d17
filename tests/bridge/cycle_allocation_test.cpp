// The view, the failsafe and the trace in the cycle allocate nothing: a
// program of its own, whose operator new counts every allocation of the
// process, the trace's writer thread included.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>

#include "bridge/failsafe.h"
#include "bridge/run_trace.h"
#include "bridge/run_view.h"
#include "tests/support/scripted_console.h"

namespace {
std::atomic<std::size_t> allocations{0};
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

// A trace file that keeps only the count of its lines: one that kept them
// would allocate for them.
class CountingTraceFile : public TraceFile {
 public:
  explicit CountingTraceFile(std::atomic<std::size_t>& lines) : lines_(lines) {}
  bool Write(const char* text, std::size_t length) override {
    for (std::size_t i = 0; i < length; ++i) lines_ += text[i] == '\n' ? 1 : 0;
    return true;
  }
  bool StartAnew() override { return true; }
  const SystemError& LastError() const override { return error_; }

 private:
  std::atomic<std::size_t>& lines_;
  SystemError error_;
};

TEST(RunTraceAllocations, NoneInTheCycleNorInTheWriterWhileTracing) {
  testing::ScriptedConsole console;
  std::atomic<std::size_t> lines{0};
  // A small file, so that it is begun anew many times on the way.
  RunTrace trace(std::make_unique<CountingTraceFile>(lines), 64 << 10);
  PassTrace pass(&trace, console);
  const std::uint8_t reply[ControllerReply::kSize] = {ControllerReply::kFirstByte};
  const FedValues values;
  console.sleeps.reserve(1 << 12);
  console.sleptAt.reserve(1 << 12);

  // As many passes as the ring holds, so that none is left untraced however
  // slowly the writer gets going.
  constexpr int kPasses = static_cast<int>(RunTrace::kRingPasses);
  const std::size_t before = allocations;
  for (int passes = 0; passes < kPasses; ++passes) {
    pass.Began(console.NowMicroseconds());
    pass.ReadLate(reply, passes % 3 == 0 ? sizeof reply : 0, false, values);
    if (passes % 3 == 0) pass.QuietWaitBegins();
    pass.Polled(PollFrame.data(), PollFrame.size());
    pass.Got(reply, passes % 2 == 0 ? sizeof reply : 40, passes % 2 == 0, values);
    pass.Ended(false);
    console.Sleep(10);
  }
  trace.Finish();
  const std::size_t during = allocations - before;

  EXPECT_EQ(during, 0u);
  EXPECT_GT(lines.load(), std::size_t{kPasses}) << "every pass written, and a header to each part";
}

}  // namespace
}  // namespace stickbridge
