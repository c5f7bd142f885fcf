// The program's command-line flags, in the order of definition.
#pragma once

#include <chrono>
#include <string>

#include "platform/flags.h"

namespace qm::app {

struct Flags {
  std::string config;
  bool headless = false;
  std::string connect;
  std::string probe;
  std::string password;
  std::string out;
  std::chrono::nanoseconds watch{0};
  bool relayOnly = false;
  std::string send;
  std::string paste;
  bool fetch = false;
  bool install = false;
  bool withService = false;
  bool withoutService = false;
  std::string dir;
  bool startMenu = false;
  bool noStartMenu = false;
  bool uninstall = false;
  bool quiet = false;
  bool removeData = false;
  bool setup = false;
  std::string finishUninstall;
  bool installService = false;
  bool uninstallService = false;
  bool startService = false;
  bool stopService = false;
  bool service = false;
  bool worker = false;
  bool serviceManager = false;
  std::string applySettings;
  bool showIdentity = false;
  bool machine = false;
  bool version = false;
  bool copiedFiles = false;
  bool copyFiles = false;
};

// Defines the 35 flags on `fs`, bound to the fields of `f`.
void DefineFlags(platform::FlagSet& fs, Flags& f);

}  // namespace qm::app
