// The administrator prompt's action for the installed program. pkexec looks up the action whose
// "org.freedesktop.policykit.exec.path" names the program it is asked to run; without one it
// asks to run "/opt/…/quillomar" as the super user, which could be any program.
#include <climits>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/folders.h"
#include "platform/held_folder.h"
#include "setup/internal.h"
#include "setup/setup.h"

namespace qm::setup {

namespace {

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string PromptActionFile() { return platform::PolkitActionsFolder() + "/" + kPromptActionID + ".policy"; }

std::string PromptAction(const std::string& exe) {
  return Format(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Quillomar</vendor>
  <icon_name>%s</icon_name>
  <action id="%s">
    <description>Change Quillomar's installation or its settings for this computer</description>
    <message>%s</message>
    <defaults>
      <allow_any>auth_admin</allow_any>
      <allow_inactive>auth_admin</allow_inactive>
      <allow_active>auth_admin</allow_active>
    </defaults>
    <annotate key="org.freedesktop.policykit.exec.path">%s</annotate>
  </action>
</policyconfig>
)",
                kIconName, kPromptActionID, escaped(kPromptMessage), escaped(exe));
}

namespace detail {

Error writePromptAction(const std::string& exe) {
  // As the prompt is asked to run it: the window names its own executable by its real path.
  char real[PATH_MAX];
  const std::string path = ::realpath(exe.c_str(), real) ? std::string(real) : exe;
  // polkit's actions say what the prompt lets run as root: written only into a folder that
  // only root can change, never through a link.
  QM_ASSIGN_OR_RETURN(platform::HeldFolder dir, platform::OpenRootOnlyFolder(platform::PolkitActionsFolder(), true));
  return dir.writeFile(std::string(kPromptActionID) + ".policy", PromptAction(path), 0644);
}

Error removePromptAction() {
  auto dir = platform::OpenRootOnlyFolder(platform::PolkitActionsFolder());
  if (!dir.ok()) return IsNotExist(dir.error()) ? Error() : dir.error();
  Error e = dir->removeFile(std::string(kPromptActionID) + ".policy");
  return e && !IsNotExist(e) ? e : Error();
}

}  // namespace detail

}  // namespace qm::setup
