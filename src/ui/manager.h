// The main window: the options the command line hands it, its state record, and the loop that
// runs it. Every frame first empties the completion queues that background tasks post into, so
// all of the record is read and written on the window's own task.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/queue.h"
#include "base/result.h"
#include "base/tasks.h"
#include "config/change.h"
#include "ui/widgets.h"
#include "ui/window.h"
#include "viewer/session.h"

namespace qm::core {
class App;
}

namespace qm::ui {

class PreviewStore;  // the per-user store of saved computers' pictures

// A connection target given on the command line.
struct AutoConnect {
  std::string Target;
  std::string Password;
};

struct ServiceOps {
  bool Supported = false;
  std::function<Result<bool>()> Installed;
  std::function<Result<bool>()> Running;
  std::function<Error()> Install;
  std::function<Error()> Uninstall;
  std::function<Error()> Start;
  std::function<Error()> Stop;
  std::function<Error()> Restart;
  std::function<void()> Relaunch;
  std::function<Error(const config::Change&)> SaveSettings;
};

struct FileOps {
  std::function<std::vector<std::string>()> Pick;
  std::function<void(const std::string&)> ShowFolder;
};

// What Manage is handed; an absent operation is an empty function.
struct ManagerOps {
  std::string Version;
  std::shared_ptr<AutoConnect> Auto;
  ServiceOps Service;
  std::function<void()> InstallApp;
  std::shared_ptr<PreviewStore> Previews;
  std::function<void(const std::string&)> OpenURL;
  FileOps Files;
  std::function<Error(std::function<void(const std::string&)>)> Update;
};

// Test seams of the main window: a fixed density and clock, another size, and a look at every
// presented frame (on the window's task).
struct ManagerSeams {
  float scale = 0;
  const Clock* clock = nullptr;
  bool capture = false;         // keep each frame's pixels
  float widthDp = 0, heightDp = 0;  // another window size (0: the main window's own)
  std::function<void(class Manager&, FrameEvent&)> afterFrame;
};

// The outcome of one connect attempt.
struct ConnectResult {
  std::unique_ptr<viewer::Session> session;
  Error err;
  std::string id;
  std::string password;
  std::string saveName;
};

using Completion = std::function<void()>;

// One saved computer's tile state.
struct PeerRow {
  Clickable connect, remove, open, rename;
  bool renaming = false;
  Editor nameEd;
  Clickable saveName, cancelName;
};

// The account section's state.
struct AccountPane {
  Editor email, pw;
  Clickable signIn, signOut, create, forgot, manage;
  Bool addThis;
  Clickable list, unlist;
  bool busy = false;
  std::string msg;
  Color msgCol;
  Queue<Completion> done{4};
};

// The About section's update state.
struct UpdatePane {
  Clickable check, download, install;
  bool busy = false;
  std::function<Error(std::function<void(const std::string&)>)> run;
  bool installing = false;
  // The latest progress text: the installation's task replaces it while the window reads it.
  void SetStep(std::string s);
  std::string Step() const;
  std::string failed;

 private:
  mutable std::mutex stepMu_;
  std::string step_;
};

// The main window's state record: one per main window, owned by the window's task.
class Manager {
 public:
  core::App* app = nullptr;
  std::string version;
  Window* win = nullptr;
  Theme th;

  ListState list, sideList, mainList;
  std::shared_ptr<PreviewStore> previews;

  // This computer.
  Bool allow, allowCtl;
  Clickable copyID, copyPw, showPw, newPw, changePw, savePw, cancelPw;
  Editor pwEditor;
  bool pwVisible = false, pwEditing = false;
  std::string pwError;
  bool setBusy = false;
  std::string setMsg;
  Color setMsgCol;
  Queue<Completion> setDone{1};
  std::map<uint64_t, Clickable> kick;

  // The last copy button used, and until when it reads "Copied".
  std::string copied;
  TimePoint copiedTil{};

  // Connecting.
  Editor idEditor, pwField, nameEditor;
  Clickable connectBtn, cancelBtn;
  std::map<std::string, PeerRow> peers;
  bool connecting = false;
  std::string attemptID;
  bool attemptSaved = false;
  std::string attemptErr;
  std::function<void()> cancel;
  Queue<ConnectResult> results{4};
  std::shared_ptr<AutoConnect> autoTarget;  // `auto`, cleared when used

  // The background service.
  ServiceOps svc;
  Clickable svcInstall, svcUninstall, svcRelaunch;
  std::mutex svcMu;
  bool svcInstalled = false, svcRunning = false, svcBusy = false;
  std::string svcMsg;
  int svcWantState = -1;
  std::function<void()> installApp;
  Clickable installBtn;

  // Settings.
  bool settingsOpen = false;
  Clickable settingsClose, settingsScrim, settingsPanel;
  ListState settingsList;
  Clickable lightBtn, darkBtn;

  AccountPane acct;
  std::function<void(const std::string&)> openURL;
  FileOps fileOps;
  UpdatePane upd;

  // The loop: opens the window, then draws a frame for each frame event until it is destroyed.
  void loop(const ManagerSeams& seams = {});
  // Empties the three completion queues (without waiting); called at the start of each frame.
  void drain();
  // Puts text on the clipboard and starts the "Copied" period of the button named by key.
  void copy(const std::string& key, const std::string& text, const Ctx& ctx);
  // "Copied" while the last copy was key's and its period runs, else "Copy".
  std::string copyLabel(const std::string& key, const Ctx& ctx) const;
  // The command-line connection, tried in the first frame only.
  void autoConnect();
  // The whole window for one frame.
  Dims layout(const Ctx& ctx);

  // Section headings shared by the main window's sections.
  Label sectionTitle(const std::string& text) const;
  Label overline(const std::string& text) const;

  // Frames presented so far (for tests and the benchmark).
  std::atomic<int> frames{0};
  // Where redraw requests go: the window's, once it is open. Tasks started before the window
  // (the sync) may ask already; their requests are dropped until then.
  struct RedrawRelay {
    std::mutex mu;
    std::function<void()> to;
  };
  std::shared_ptr<RedrawRelay> relay = std::make_shared<RedrawRelay>();
  // Asks the window for a redraw; safe from any task, a no-op before the window opens and once it is gone.
  std::function<void()> redraw = [r = relay] {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lk(r->mu);
      f = r->to;
    }
    if (f) f();
  };

  // The sections' background work (the service poll and operations, settings saves): `life`
  // ends with the record, whose tasks are all joined before any other field goes.
  Context life = Context::Background().WithCancel();
  Tasks work;
  ~Manager() {
    life.Cancel();
    work.Wait();
  }

 private:
  void handleResult(ConnectResult r);
  bool autoTried_ = false;
};

// Makes the record with its queues, tables and editor settings (no window yet).
std::unique_ptr<Manager> newManager(core::App* app, const std::string& version);

// Builds and runs the main window; returns after the window is destroyed and the App is closed.
void Manage(core::App& app, ManagerOps ops, const ManagerSeams& seams = {});

}  // namespace qm::ui
