#include "support/xorg.h"

#include <sstream>

#include "support/xserver.h"

namespace qm::test {
namespace {

// Input devices are left out: tests inject through XTest, and a headless machine has none.
std::string config(int width, int height) {
  std::ostringstream c;
  c << "Section \"ServerFlags\"\n"
       "  Option \"AutoAddDevices\" \"false\"\n"
       "  Option \"AutoEnableDevices\" \"false\"\n"
       "  Option \"DontVTSwitch\" \"true\"\n"
       "EndSection\n"
       "Section \"Device\"\n"
       "  Identifier \"dev\"\n"
       "  Driver \"dummy\"\n"
       "  VideoRam 256000\n"
       "EndSection\n"
       "Section \"Monitor\"\n"
       "  Identifier \"mon\"\n"
       "  HorizSync 5.0-1000.0\n"
       "  VertRefresh 5.0-200.0\n"
       "EndSection\n"
       "Section \"Screen\"\n"
       "  Identifier \"scr\"\n"
       "  Device \"dev\"\n"
       "  Monitor \"mon\"\n"
       "  DefaultDepth 24\n"
       "  SubSection \"Display\"\n"
       "    Depth 24\n"
       "    Virtual "
    << width << " " << height
    << "\n"
       "  EndSubSection\n"
       "EndSection\n";
  return c.str();
}

// Millimetres at 96 pixels an inch, which xrandr wants with every geometry.
int mm(int px) { return px * 254 / 960; }

}  // namespace

XorgDummy::XorgDummy(int width, int height, const std::vector<XMonitor>& monitors) : dir_(std::make_unique<TempDir>()) {
  WriteFile(*dir_ / "xorg.conf", config(width, height));
  std::string display =
      StartXServer(&child_,
                   {"Xorg", "-displayfd", "{fd}", "-config", *dir_ / "xorg.conf", "-logfile", *dir_ / "xorg.log",
                    "-nolisten", "tcp", "-noreset", "-novtswitch", "-sharevts", "+extension", "RANDR"},
                   *dir_ / "xorg.out");
  if (display.empty()) {
    fail("Xorg did not start");
    return;
  }
  std::map<std::string, std::string> env = {{"DISPLAY", display}};
  auto xrandr = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xrandr");
    RunResult r = RunProgram(args, env, "", std::chrono::seconds(20));
    if (r.status != 0) return fail("xrandr failed: " + r.err);
    return true;
  };
  // The driver's own outputs go off, so that only the monitors asked for are listed.
  RunResult query = RunProgram({"xrandr", "--query"}, env, "", std::chrono::seconds(20));
  std::istringstream lines(query.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name, state;
    words >> name >> state;
    if (state == "connected" && !xrandr({"--output", name, "--off"})) return;
  }
  if (!xrandr({"--fb", std::to_string(width) + "x" + std::to_string(height)})) return;
  for (const XMonitor& m : monitors) {
    std::string geometry = std::to_string(m.w) + "/" + std::to_string(mm(m.w)) + "x" + std::to_string(m.h) + "/" +
                           std::to_string(mm(m.h)) + "+" + std::to_string(m.x) + "+" + std::to_string(m.y);
    if (!xrandr({"--setmonitor", (m.primary ? "*" : "") + m.name, geometry, "none"})) return;
  }
  display_ = display;
}

XorgDummy::~XorgDummy() { child_.Stop(); }

bool XorgDummy::fail(const std::string& why) {
  std::string log = ReadFile(*dir_ / "xorg.log");
  if (log.size() > 2000) log = log.substr(log.size() - 2000);
  error_ = why + "\n" + log;
  return false;
}

}  // namespace qm::test
