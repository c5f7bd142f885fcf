#include "platform/flags.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

struct Values {
  std::string config, probe;
  bool quiet = false, headless = false;
  std::chrono::nanoseconds watch{};
};

FlagSet makeSet(Values& v) {
  FlagSet fs("quillomar");
  fs.String("config", &v.config, "path to the config file");
  fs.String("probe", &v.probe, "connect to this device ID");
  fs.Bool("quiet", &v.quiet, "no window");
  fs.Bool("headless", &v.headless, "share");
  fs.Duration("watch", &v.watch, "stay connected");
  return fs;
}

TEST(FlagSet, ParsesTheAcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config, probe;
    bool quiet;
    std::chrono::nanoseconds watch;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-config", "a.json"}, "a.json", "", false, 0s, {}},
      {{"--config=a.json"}, "a.json", "", false, 0s, {}},
      {{"-config=x=y"}, "x=y", "", false, 0s, {}},
      {{"-config="}, "", "", false, 0s, {}},
      {{"-quiet", "-probe", "ID"}, "", "ID", true, 0s, {}},
      {{"-quiet=false"}, "", "", false, 0s, {}},
      {{"--quiet=T"}, "", "", true, 0s, {}},
      // A boolean takes no value after a blank: "false" ends the flags.
      {{"-quiet", "false", "-probe", "X"}, "", "", true, 0s, {"false", "-probe", "X"}},
      {{"-watch", "1m30s"}, "", "", false, 90s, {}},
      {{"-watch=250ms", "extra", "-quiet"}, "", "", false, 250ms, {"extra", "-quiet"}},
      {{"--", "-quiet"}, "", "", false, 0s, {"-quiet"}},
      {{"-", "-quiet"}, "", "", false, 0s, {"-", "-quiet"}},
      {{"-config", "-probe"}, "-probe", "", false, 0s, {}},  // a value may look like a flag
  };
  for (const auto& c : cases) {
    Values v;
    auto fs = makeSet(v);
    auto p = fs.Parse(c.args);
    ASSERT_EQ(p.outcome, FlagSet::Outcome::Ok) << p.error;
    EXPECT_EQ(v.config, c.config);
    EXPECT_EQ(v.probe, c.probe);
    EXPECT_EQ(v.quiet, c.quiet);
    EXPECT_EQ(v.watch, c.watch);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(FlagSet, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"--nope=1"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"-config"}, FlagSet::Outcome::Error, "flag needs an argument: -config"},
      {{"-quiet=maybe"}, FlagSet::Outcome::Error, "invalid boolean value \"maybe\" for -quiet: parse error"},
      {{"-watch=soon"}, FlagSet::Outcome::Error, "invalid value \"soon\" for flag -watch: parse error"},
      {{"-watch", "10"}, FlagSet::Outcome::Error, "invalid value \"10\" for flag -watch: parse error"},
      {{"---x"}, FlagSet::Outcome::Error, "bad flag syntax: ---x"},
      {{"-=x"}, FlagSet::Outcome::Error, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
      {{"-quiet", "-help", "-nope"}, FlagSet::Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    Values v;
    auto fs = makeSet(v);
    auto p = fs.Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(FlagSet, UsageListsFlagsInDefinitionOrder) {
  Values v;
  auto fs = makeSet(v);
  std::string u = fs.Usage();
  EXPECT_EQ(u.rfind("Usage of quillomar:\n", 0), 0u);
  auto c = u.find("  -config string\n    \tpath to the config file\n");
  auto q = u.find("  -quiet\n    \tno window\n");
  auto w = u.find("  -watch duration\n");
  ASSERT_NE(c, std::string::npos);
  ASSERT_NE(q, std::string::npos);
  ASSERT_NE(w, std::string::npos);
  EXPECT_LT(c, q);
  EXPECT_LT(q, w);
}

}  // namespace
}  // namespace qm::platform
