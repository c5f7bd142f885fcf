#include "platform/services/manager_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/format.h"
#include "base/syserror.h"
#include "base/utf8.h"
#include "platform/file_write.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace qm::platform {

namespace {

std::string unitFolder() { return Root() + "/etc/systemd/system"; }

// One word of a command line as systemd reads it: as it is when nothing in it is special,
// else in double quotes with backslashes and quotes escaped. Specifiers ("%") are expanded in
// every word, variables ("$") in the arguments only, so those are doubled where they would be.
std::string unitWord(const std::string& word, bool program) {
  if (!word.empty() && word.find_first_of(" \t\"'\\%$;") == std::string::npos) return word;
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || (c == '$' && !program)) out += c;
    out += c;
  }
  return out + "\"";
}

// systemd reads its units again: only for the real system, where it is the init.
void reloadSystemd() {
  if (!Root().empty()) return;
  struct stat st{};
  if (::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const char* systemctl : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(systemctl, X_OK) != 0) continue;
    SpawnOptions o;
    o.argv = {systemctl, "daemon-reload"};
    o.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // Its failure changes nothing that matters: systemd reads the units at every start anyway.
    (void)RunCollected(o, "", After(std::chrono::seconds(60)), true);
    return;
  }
}

}  // namespace

std::string ManagerUnitPath() { return unitFolder() + "/" + kManagerUnitName; }
std::string ManagerUnitLink() { return unitFolder() + "/multi-user.target.wants/" + kManagerUnitName; }

Result<std::string> ManagerUnitText(const std::vector<std::string>& command) {
  if (command.empty() || command[0].empty() || command[0][0] != '/') {
    return Error::New("the service manager's program must be given by its full path");
  }
  // systemd takes no quote or backslash in the name of a program it runs.
  if (command[0].find_first_of("\"'\\") != std::string::npos) {
    return Errorf("%q cannot be named in a systemd unit: it holds a quote or a backslash", command[0]);
  }
  std::string line;
  for (const std::string& word : command) {
    if (!Utf8Valid(word)) return Errorf("%q cannot be named in a systemd unit: it is not UTF-8", word);
    for (unsigned char c : word) {
      if (c < 0x20 || c == 0x7F) return Errorf("%q cannot be named in a systemd unit", word);
    }
    line += (line.empty() ? "" : " ") + unitWord(word, line.empty());
  }
  return "# Starts the service manager of Quillomar with the computer. Written when the background\n"
         "# service is installed, and removed with it.\n"
         "[Unit]\n"
         "Description=Quillomar service manager\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + line + "\n"
         "# The manager stops its services itself; what it ran at the administrator prompt (an\n"
         "# installation, the end of a removal) is left to finish when the manager ends.\n"
         "KillMode=process\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Error EnableManagerUnit(const std::vector<std::string>& command) {
  QM_ASSIGN_OR_RETURN(std::string text, ManagerUnitText(command));
  const std::string unit = ManagerUnitPath(), link = ManagerUnitLink();
  QM_RETURN_IF_ERROR(MakeDirs(std::filesystem::path(link).parent_path().string(), 0755));
  QM_RETURN_IF_ERROR(WriteFileAtomic(unit, text, 0644));
  // What `systemctl enable` makes: a link to the unit, in place of whatever had the name.
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) return SysError("remove", link, errno);
  if (::symlink(unit.c_str(), link.c_str()) != 0) return SysError("link", link, errno);
  reloadSystemd();
  return {};
}

Error DisableManagerUnit() {
  Error first;
  for (const std::string& path : {ManagerUnitLink(), ManagerUnitPath()}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first) first = SysError("remove", path, errno);
  }
  reloadSystemd();
  return first;
}

}  // namespace qm::platform
