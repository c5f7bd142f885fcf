// The two console roles: the headless host, which shares this computer until Ctrl+C, and the
// probe, a diagnostic viewer that connects, reports what it sees and exits with a status that
// tells how far it got.
#pragma once

#include <chrono>
#include <string>

namespace qm::core {
class App;
}

namespace qm::app {

// 0, or 1 when remote access cannot be saved.
int runHeadless(core::App& app);

struct ProbeArgs {
  std::string id;
  std::string password;
  std::string out;
  std::chrono::nanoseconds watch{0};
  bool fetch = false;
  std::string send;
  std::string paste;
};

// 0 when `id` normalises; else prints why and gives 1. The probe's role checks the ID with it
// before the App starts, so that a mistyped ID connects to nothing and prints nothing else.
int checkProbeID(const std::string& id);

// 0 success; 1 the ID does not normalise or the PNG cannot be written; 2 no connection;
// 3 the session ended or no picture came within 20 s; 4 a file could not be sent or pasted.
int runProbe(core::App& app, const ProbeArgs& args);

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts later), so that
// the headless host can wait for them.
void blockInterrupts();

}  // namespace qm::app
