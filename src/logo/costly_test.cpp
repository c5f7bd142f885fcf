// The documents that once cost the reader and the rasteriser gigabytes, each read and drawn by a
// program of its own so that its peak memory is its own.
#include <gtest/gtest.h>

#include <string>

#include "support/measured_run.h"
#include "support/process.h"

namespace qm::logo {
namespace {

TEST(CostlyDocuments, AreReadAndDrawnInBoundedMemory) {
  const std::string probe = test::BuiltProgram("logo_probe");
  const test::MeasuredRun idle = test::RunMeasured({probe, "mark"});
  ASSERT_EQ(idle.status, 0);
  ASSERT_EQ(idle.out, "drawn\n");
  ASSERT_GT(idle.peakKiB, 0);
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"entity_cubics", "logo: XML syntax error on line 1, column 335: undefined entity\n"},
      {"nested_fill", "drawn\n"},
      {"far_cubics", "logo: the shapes take more work than a picture of 24 pixels allows\n"},
  };
  for (const Case& c : cases) {
    const test::MeasuredRun run = test::RunMeasured({probe, c.name});
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, c.want) << c.name;
    ASSERT_GT(run.peakKiB, 0) << c.name;
    const long added = (run.peakKiB - idle.peakKiB) / 1024;
    std::printf("%-14s peak %ld MiB beside the mark's %ld MiB\n", c.name, run.peakKiB / 1024, idle.peakKiB / 1024);
    // A sanitizer's shadow and held buffers make everything a few times larger.
    EXPECT_LT(added, 128) << c.name;
  }
}

}  // namespace
}  // namespace qm::logo
