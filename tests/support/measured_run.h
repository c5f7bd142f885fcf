// Test support: a program run to its end with its time and peak memory, for the tests and
// benchmarks that bound what a step may cost.
#pragma once

#include <string>
#include <vector>

namespace qm::test {

struct MeasuredRun {
  int status = -1;     // the exit code, or 128 + the signal
  std::string out;     // its standard output
  long peakKiB = -1;   // the most memory it held, as the kernel counts it (-1: not measured)
  double seconds = 0;  // from start to end
};

// Runs `argv` with this process's environment plus `env` ("NAME=value", replacing entries of
// the same name). The program is started by the small measure_child program, so its peak holds
// nothing of this process (a forked copy of a test counts the test's memory as its own, and a
// sanitizer keeps freed buffers resident).
MeasuredRun RunMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace qm::test
