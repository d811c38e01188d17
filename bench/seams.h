#pragma once

// The benchmark's console, kernel and joystick driver: the program's real
// ones, wrapped only to end the run, to keep lines and device writes off the
// machine, and to note when each report is complete.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bridge/linux/console.h"
#include "feeder/linux/uinput_driver.h"

namespace stickbridge::bench {

// The real terminal console, with its real ESC test and its real sleep to
// the end of each pass, made to press ESC on the last pass, to cut the
// settle before the first poll short, and to write each line with one
// write() to /dev/null, as the real one does to standard output.
class BenchConsole : public LinuxConsole {
 public:
  BenchConsole(int keyFd, int outputFd, int passes, Window& window);

  void Write(const char* text, std::size_t length) override;
  // Log lines too go to /dev/null, with one write each, never dropped.
  bool TryWrite(const char* text, std::size_t length) override {
    Write(text, length);
    return true;
  }
  bool EscPressed() override;
  // The cycle's only Sleep is the settle, outside every figure.
  void Sleep(int milliseconds) override;
  void SleepUntil(std::int64_t microseconds) override;

  // The pass under way, counting from 1.
  int Pass() const { return pass_; }

 private:
  const int outputFd_;
  const int passes_;
  Window& window_;
  int keyTests_ = 0;
  int pass_ = 1;
};

// The kernel below the real UinputDriver: the device calls succeed and each
// report's one write is counted instead of made.
class CountingKernel : public UinputKernel {
 public:
  bool UinputAccessible() override { return true; }
  std::string KernelRelease() override { return "bench"; }
  bool CreateDevice(const JoystickDescription&) override { return true; }
  bool WriteEvents(const input_event*, std::size_t count) override;
  void DestroyDevice() override {}
  const SystemError& LastError() const override { return noError_; }

  std::uint64_t writes = 0;
  std::uint64_t oddBatches = 0;

 private:
  const SystemError noError_;
};

struct FedReport {
  std::uint32_t sequence;
  std::uint32_t pass;
  std::uint64_t ns;
  bool inWindow;
};

// The real UinputDriver over the counting kernel, with each report written
// down when it is complete: at SetButton, the last call of a report.
class BenchDriver : public JoystickDriver {
 public:
  BenchDriver(const BenchConsole& console, std::size_t capacity);

  bool Enabled() override { return inner_.Enabled(); }
  std::string Vendor() override { return inner_.Vendor(); }
  std::string Product() override { return inner_.Product(); }
  std::string Version() override { return inner_.Version(); }
  DeviceStatus QueryStatus(int deviceId) override { return inner_.QueryStatus(deviceId); }
  bool Acquire(int deviceId) override { return inner_.Acquire(deviceId); }
  void Reset(int deviceId) override { inner_.Reset(deviceId); }
  bool SetAxis(int deviceId, Axis axis, std::int32_t value) override;
  bool SetButton(int deviceId, unsigned button, bool pressed) override;
  void Relinquish(int deviceId) override { inner_.Relinquish(deviceId); }
  const SystemError& LastError() const override { return inner_.LastError(); }

  const CountingKernel& Kernel() const { return *kernel_; }
  std::vector<FedReport> reports;
  std::uint64_t overflow = 0;

 private:
  const BenchConsole& console_;
  CountingKernel* kernel_;  // owned by inner_
  UinputDriver inner_;
  long x_ = 0, y_ = 0;
};

}  // namespace stickbridge::bench
