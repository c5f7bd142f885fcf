// Test support: a program run to its end with its time and peak memory, for the tests and
// benchmarks that bound what a step may cost.
#pragma once

#include <string>
#include <vector>

namespace qm::test {

struct MeasuredRun {
  int status = -1;     // the exit code, or 128 + the signal
  std::string out;     // its standard output
  long peakKiB = 0;    // the most memory it held, as the kernel counts it
  double seconds = 0;  // from start to end
};

// Runs `argv` with this process's environment plus `env` ("NAME=value", replacing entries of
// the same name). The child starts as a copy of this process, whose memory counts as its own
// until the program runs: free large buffers before.
MeasuredRun RunMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

}  // namespace qm::test
