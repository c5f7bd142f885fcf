#include "app/setup_log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "app/startup.h"
#include "app/step_outcome.h"

namespace qm::app {

SetupLogger setupLogger() {
  const bool opened = LogTo(kSetupLog);
  SetupLogger l;
  l.log = Logf([opened](const std::string& line) {
    // Without the file the process logger writes to standard error: the line is shown once.
    if (opened) ProcessLogger::Get().Write(line);
    std::string shown = line;
    if (shown.empty() || shown.back() != '\n') shown += '\n';
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
  });
  l.close = [opened] {
    if (opened) ProcessLogger::Get().SetOutput(nullptr);
  };
  return l;
}

SetupLogger setupLoggerHere() {
  struct File {
    std::mutex mu;
    std::FILE* f = nullptr;
  };
  auto file = std::make_shared<File>();
  file->f = OpenMachineLog(kSetupLog);
  SetupLogger l;
  l.log = Logf([file](const std::string& line) {
    ProcessLogger::Get().Write(line);
    const std::string text = LogLineNow(line);
    std::lock_guard<std::mutex> lk(file->mu);
    if (!file->f) return;
    std::fwrite(text.data(), 1, text.size(), file->f);
    std::fflush(file->f);
  });
  l.close = [file] {
    std::lock_guard<std::mutex> lk(file->mu);
    if (file->f) std::fclose(file->f);
    file->f = nullptr;
  };
  return l;
}

}  // namespace qm::app
