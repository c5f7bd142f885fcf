// Shared by the command line's tests: the program's flags as a given argument list sets them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/flags.h"
#include "platform/flags.h"

namespace qm::app {

inline Flags ParsedFlags(const std::vector<std::string>& args) {
  Flags f;
  platform::FlagSet fs("quillomar");
  DefineFlags(fs, f);
  auto p = fs.Parse(args);
  EXPECT_EQ(p.outcome, platform::FlagSet::Outcome::Ok) << p.error;
  return f;
}

}  // namespace qm::app
