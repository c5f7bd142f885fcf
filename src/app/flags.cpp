#include "app/flags.h"

namespace qm::app {

void DefineFlags(platform::FlagSet& fs, Flags& f) {
  fs.String("config", &f.config, "path to the config file (default: per-user, or the shared machine config when the service is installed)");
  fs.Bool("headless", &f.headless, "share this computer without opening a window");
  fs.String("connect", &f.connect, "open the app and connect straight away to this ID or saved computer name");
  fs.String("probe", &f.probe, "connect to this device ID, report, and exit (for testing)");
  fs.String("password", &f.password, "password to use with -connect or -probe");
  fs.String("out", &f.out, "with -probe: save the remote screen to this PNG file");
  fs.Duration("watch", &f.watch, "with -probe: stay connected this long, printing stats");
  fs.Bool("relay-only", &f.relayOnly, "with -probe: connect through the Quillomar relay or not at all (needs a signed-in account)");
  fs.String("send", &f.send, "with -probe: send this file to the remote computer");
  fs.String("paste", &f.paste, "with -probe: send this file to the remote computer's clipboard, as pasting it there would");
  fs.Bool("fetch", &f.fetch, "with -probe and -watch: download whatever files are copied on the remote computer meanwhile");
  fs.Bool("install", &f.install, "install Quillomar on this computer without showing a window (needs administrator)");
  fs.Bool("with-service", &f.withService, "with -install: also install the background service");
  fs.Bool("without-service", &f.withoutService, "with -install: remove the background service if it is installed");
  fs.String("dir", &f.dir, "with -install: the folder to install into (default: where Quillomar is installed already, or else Program Files)");
  fs.Bool("start-menu", &f.startMenu, "with -install: add Quillomar to the Start menu (the default for a new installation)");
  fs.Bool("no-start-menu", &f.noStartMenu, "with -install: do not add Quillomar to the Start menu, and remove it if it is there");
  fs.Bool("uninstall", &f.uninstall, "remove Quillomar from this computer");
  fs.Bool("quiet", &f.quiet, "with -uninstall: do not show a window (needs administrator)");
  fs.Bool("remove-data", &f.removeData, "with -uninstall -quiet: also delete this computer's ID, password and saved computers");
  fs.Bool("setup", &f.setup, "open the installer window");
  fs.String("finish-uninstall", &f.finishUninstall, "finish removing the installed files from this folder (used internally)");
  fs.Bool("install-service", &f.installService, "install the background service so this computer is reachable even when signed out (needs administrator)");
  fs.Bool("uninstall-service", &f.uninstallService, "remove the background service (needs administrator)");
  fs.Bool("start-service", &f.startService, "start the installed background service");
  fs.Bool("stop-service", &f.stopService, "stop the background service");
  fs.Bool("service", &f.service, "run as the Windows service (used by the service manager)");
  fs.Bool("worker", &f.worker, "run as the service's desktop worker (used internally)");
  fs.Bool("service-manager", &f.serviceManager, "run the service manager that runs the background service (started with the computer, or by the first administrator's step that needs it)");
  fs.String("apply-settings", &f.applySettings, "save a change to this computer's password or input setting from this file (used internally; needs administrator)");
  fs.Bool("show-identity", &f.showIdentity, "print this computer's ID and password, then exit");
  fs.Bool("machine", &f.machine, "with -show-identity: read the shared machine config");
  fs.Bool("version", &f.version, "print the version and exit");
  fs.Bool("copied-files", &f.copiedFiles, "print the files on the clipboard, one to a line (used internally)");
  fs.Bool("copy-files", &f.copyFiles, "put the files named on standard input, one to a line, on the clipboard (used internally)");
}

}  // namespace qm::app
