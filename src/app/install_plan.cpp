#include "app/install_plan.h"

#include "base/format.h"
#include "setup/setup.h"

namespace qm::app {

Result<InstallPlan> planInstall(const std::string& defaultDir, const std::string& installedVersion,
                                const std::string& installedDir, bool installed, bool shortcutExists,
                                const std::string& requestedText, std::optional<bool> wish) {
  const std::string requested = TrimSpace(requestedText);
  if (!requested.empty() && installed && !setup::SameDir(requested, installedDir)) {
    return Errorf("Quillomar is already installed in %s. Remove it first to install it somewhere else", installedDir);
  }
  InstallPlan p;
  if (installed) {
    p.Target = installedDir;
  } else if (requested.empty() || setup::SameDir(requested, defaultDir)) {
    // Another spelling of the default folder is the default folder, as this system names it.
    p.Target = defaultDir;
  } else {
    QM_RETURN_IF_ERROR(setup::CheckDir(requested));
    p.Target = setup::CleanDir(requested);
  }
  p.StartMenu = wish ? *wish : (!installed || shortcutExists);
  p.Custom = !setup::SameDir(p.Target, defaultDir);
  return p;
}

}  // namespace qm::app
