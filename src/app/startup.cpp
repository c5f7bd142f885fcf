#include "app/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/syserror.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/console.h"
#include "platform/folders.h"
#include "ui/kit/window.h"

namespace qm::app {

ServiceChoice InstallChoice(const Flags& f) {
  if (f.withService) return ServiceChoice::Want;
  if (f.withoutService) return ServiceChoice::Remove;
  return ServiceChoice::Leave;
}

std::optional<bool> StartMenuWish(const Flags& f) {
  if (f.noStartMenu) return false;
  if (f.startMenu) return true;
  return std::nullopt;
}

namespace {
std::mutex logMu;
}

ProcessLogger& ProcessLogger::Get() {
  static ProcessLogger* l = new ProcessLogger();  // used until the very end of the process
  return *l;
}

std::string LogLine(const std::tm& t, const std::string& message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp,  "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string line = stamp + message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

std::string LogLineNow(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return LogLine(local, message);
}

void ProcessLogger::Write(const std::string& message) {
  std::string line = LogLineNow(message);
  std::lock_guard<std::mutex> lk(logMu);
  std::FILE* f = out_ ? out_ : stderr;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

void ProcessLogger::SetOutput(std::FILE* f) {
  std::lock_guard<std::mutex> lk(logMu);
  if (out_ && out_ != f) std::fclose(out_);
  out_ = f;
}

Logf ProcessLogger::Func() {
  return Logf([this](const std::string& line) { Write(line); });
}

// The folder of the machine-wide settings; empty when it is not known.
static std::string machineDir() {
  auto machine = config::MachinePath();
  return machine.ok() ? std::filesystem::path(*machine).parent_path().string() : "";
}

std::string MachineLogPath(const std::string& name) {
  const std::string dir = machineDir();
  return dir.empty() ? "" : dir + "/" + name;
}

std::FILE* OpenMachineLog(const std::string& name) {
  const std::string dir = machineDir();
  if (dir.empty() || platform::MakeDirs(dir, 0755)) return nullptr;
  int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "w");
  if (!f) ::close(fd);
  return f;
}

bool LogTo(const std::string& name) {
  std::FILE* f = OpenMachineLog(name);
  if (!f) return false;
  ProcessLogger::Get().SetOutput(f);
  return true;
}

void openWindowLog(const std::string& settingsPath) {
  std::filesystem::path parent = std::filesystem::path(settingsPath).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  if (platform::MakeDirs(dir, 0700)) return;
  // The log may say things about the user's computers: theirs alone. A link in its place is
  // never followed, and a file with other names (a hard link) is not cut short.
  int fd = ::open((dir + "/quillomar.log").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      ::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return;
  }
  std::FILE* f = ::fdopen(fd, "w+");
  if (!f) {
    ::close(fd);
    return;
  }
  ProcessLogger::Get().SetOutput(f);
}

std::string StartupSentence(const Error& err, const std::string& settingsPath) {
  if (const config::DamagedFile* d = err.As<config::DamagedFile>()) {
    std::string where = d->Line > 0 ? Format(": Quillomar stopped reading it at line %d, column %d", d->Line, d->Column)
                                    : std::string(", so Quillomar cannot read it");
    return "The settings file " + d->Path + " is damaged" + where +
           ". Move the file somewhere else and start Quillomar again: it then starts with new settings, with a new ID "
           "and password.";
  }
  if (const config::LockedSecrets* l = err.As<config::LockedSecrets>()) {
    return "This computer's ID and password in " + l->Path +
           " were sealed for another user account or another computer (or with a key that has since been deleted), so "
           "Quillomar cannot unlock them here. Quillomar leaves the file as it is and does not start with it: move the "
           "file somewhere else, and Quillomar starts with a new ID and password.";
  }
  if (IsPermissionError(err) && !settingsPath.empty()) {
    return "This account may not read the settings file " + settingsPath +
           ". Ask for access to it, or start Quillomar with -config and a settings file of your own.";
  }
  std::string text = err.Message();
  if (!text.empty()) text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
  if (!text.empty() && text.back() != '.') text += ".";
  return text;
}

void Fatal(bool console, const Error& err, const std::string& settingsPath) {
  if (console) {
    std::fprintf(stderr, "error: %s\n", err.Message().c_str());
    std::fflush(stderr);
  } else if (!platform::ShowErrorBox("Quillomar could not start", StartupSentence(err, settingsPath))) {
    platform::ReportLine(kHeadlessHint);
  }
  if (ui::ToolkitRunning()) {
    // On the window task, while the main thread still runs the toolkit's loop: end without
    // running destructors under it.
    std::fflush(nullptr);
    _exit(1);
  }
  std::exit(1);
}

void NoDisplay(const std::string& why, const std::pair<Error, std::string>& settings) {
  const std::string sentence = settings.first
                                   ? StartupSentence(settings.first, settings.second)
                                   : "There is no display to open Quillomar's window on (" + why + ").";
  platform::ReportLine("Quillomar could not start: " + sentence);
  platform::ReportLine(kHeadlessHint);
  std::exit(1);
}

}  // namespace qm::app
