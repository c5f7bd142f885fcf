// The start that the session benchmarks share: inside the test network namespace, the host's and
// the viewer's X screens of 1920x1080, a loopback broker, a platform root of their own with
// settings files that name that broker, and the program's headless host on the host's screen
// with the ID and password it prints.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "support/xserver.h"

namespace qm::bench {

// Whether this runs inside the test network namespace (scripts/netns-run); otherwise says that
// the benchmark `name` is skipped.
inline bool InTestNetns(const char* name) {
  if (getenv("QUILLOMAR_NETNS")) return true;
  std::printf("%s needs the test network namespace (scripts/netns-run); skipped\n", name);
  return false;
}

// The headless host as it runs: its process and what it printed.
struct HeadlessHost {
  test::Child process;
  std::string id;  // grouped, as printed
  std::string password;
};

struct SessionRig {
  test::Xvfb hostX{1920, 1080}, viewerX{1920, 1080};
  test::Mosquitto broker;
  test::TempDir dir;
  const std::string root = dir / "root";

  // True once the screens and the broker run, this process's platform root is `root`, and each
  // of `settings` (a name in `dir`) is a settings file that names only the broker; otherwise
  // says on standard error what did not start.
  bool Ready(std::initializer_list<const char*> settings) {
    if (!hostX.ok() || !viewerX.ok() || !broker.ok()) {
      std::fprintf(stderr, "cannot start the X servers or mosquitto\n");
      return false;
    }
    setenv("QUILLOMAR_ROOT", root.c_str(), 1);
    for (const char* f : settings) {
      if (std::string e = test::WriteLocalSettings(dir / f, broker.TCPURL()); !e.empty()) {
        std::fprintf(stderr, "settings: %s\n", e.c_str());
        return false;
      }
    }
    return true;
  }

  // What a program on the host's screen runs with: that screen and the platform root.
  std::map<std::string, std::string> HostEnv() const { return {{"DISPLAY", hostX.display()}, {"QUILLOMAR_ROOT", root}}; }

  // `program -config <config> -headless` on the host's screen, logging to host.log, once it has
  // printed its ID and password (within 30 s); nothing otherwise, with its log on standard error.
  std::optional<HeadlessHost> StartHost(const std::string& program, const std::string& config) {
    using namespace std::chrono_literals;
    HeadlessHost h{test::Child({program, "-config", dir / config, "-headless"}, HostEnv(), dir / "host.log"), "", ""};
    std::smatch m;
    std::string log;
    if (!test::Eventually([&] {
          log = test::ReadFile(dir / "host.log");
          return log.find("Press Ctrl+C to stop.") != std::string::npos;
        }, 30s) ||
        !std::regex_search(log, m, std::regex("  ID:        ([0-9A-Z-]{23})\n  Password:  (\\S+)\n"))) {
      std::fprintf(stderr, "the host did not start:\n%s\n", log.c_str());
      return std::nullopt;
    }
    h.id = m[1];
    h.password = m[2];
    return h;
  }
};

}  // namespace qm::bench
