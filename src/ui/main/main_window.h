// The main window: the options the command line hands it, its state record, and the loop that
// runs it. Every frame first empties the completion queues that background tasks post into, so
// all of the record is read and written on the window's own task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/tasks.h"
#include "config/change.h"
#include "config/config.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window.h"
#include "ui/session/session_files.h"
#include "viewer/session.h"

namespace qm::core {
class App;
}

namespace qm::ui {

class PreviewStore;  // the per-user store of saved computers' pictures
class Image;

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

// The self-update: reports its steps as texts; ending the context (the window closing)
// abandons it at once.
using UpdateOp = std::function<Error(const Context&, std::function<void(const std::string&)>)>;

// What Manage is handed; an absent operation is an empty function.
struct ManagerOps {
  std::string Version;
  std::shared_ptr<AutoConnect> Auto;
  ServiceOps Service;
  std::function<void()> InstallApp;
  std::shared_ptr<PreviewStore> Previews;
  std::function<void(const std::string&)> OpenURL;
  FileOps Files;
  UpdateOp Update;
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

// A session window to open after a connect: the session (the window owns it), the window's
// name, the raw ID, and the saved computer's way to learn the host's name.
struct SessionStart {
  std::unique_ptr<viewer::Session> session;
  std::string name;
  std::string id;
  std::function<void(const std::string&)> learn;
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

// The profile row's and the account invitation's state.
struct AccountNudge {
  Clickable profile, create, signIn, hide;
  bool hidden = false;  // "Not now" was clicked in this window
};

// The About section's update state.
struct UpdatePane {
  Clickable check, download, install;
  bool busy = false;
  UpdateOp run;
  bool installing = false;
  // The latest progress text: the installation's task replaces it while the window reads it.
  void SetStep(std::string s);
  std::string Step() const;
  std::string failed;

 private:
  mutable std::mutex stepMu_;
  std::string step_;
};

// How a connect attempt reaches the other computer: the App's Connect, or a test's stand-in.
using Connector = std::function<Result<std::unique_ptr<viewer::Session>>(const Context& ctx, const std::string& id,
                                                                         const std::string& password)>;

// The main window's state record: one per main window, owned by the window's task.
class Manager {
 public:
  Manager();
  // Ends the sections' background work and waits for it, cancels a running connect attempt and
  // waits for its task. Session windows still open are left to end with the process; from then
  // on they no longer reach this record.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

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
  // Seams: how attempts connect (the App's Connect unless a test sets it) and their limit.
  Connector connector;
  std::chrono::nanoseconds attemptLimit = std::chrono::seconds(75);
  // Runs one session window on the task it is called on, until the window is gone: runSession
  // with the preview store and the file operations, unless a test sets its own.
  std::function<void(SessionStart)> openSession;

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
  AccountNudge nudge;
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

  // Connecting. startConnect starts an attempt (at most one runs) or records why it cannot;
  // `saved` tells that it is for a saved computer, whose tile then shows its status.
  void startConnect(const std::string& idText, const std::string& password, const std::string& name, bool saved);
  // The form's clicks and Enters of this frame (before anything is laid out).
  void connectEvents();
  // The program is ending: closes the session windows still open and waits for their tasks.
  void endSessions();
  // The connect form (drawn inside its card).
  Dims connectForm(const Ctx& ctx);
  // A saved computer that was saved under its formatted ID takes the host's own name; called
  // by a session window's task.
  void learnName(const std::string& id, const std::string& hostName);

  // The whole window for one frame, and its arrangements.
  Dims layout(const Ctx& ctx);
  Dims layoutWide(const Ctx& ctx);
  Dims layoutNarrow(const Ctx& ctx);
  std::vector<Widget> mainSections();
  // A vertical scrolling list of sections, inset by insetDp left and right, 14 dp apart.
  Dims column(const Ctx& ctx, ListState& state, const std::vector<Widget>& sections, float insetDp);
  Dims bottomBar(const Ctx& ctx);
  Dims footer(const Ctx& ctx);
  Dims header(const Ctx& ctx);

  // Saved computers: this computer's own entry left out, in their stored order.
  std::vector<config::Peer> otherComputers();
  // The tiles' clicks of this frame (before anything is laid out); keeps one row per computer.
  void gridEvents();
  void renameEvents(PeerRow& row, const config::Peer& p);
  Dims gridTitle(const Ctx& ctx);
  Dims grid(const Ctx& ctx);
  // One tile, exactly w pixels wide.
  Dims tile(const Ctx& ctx, int w, const config::Peer& p);
  // The placeholder of a computer without a picture, in a box of `box` pixels.
  Dims noPreview(const Ctx& ctx, Point box) const;
  // What the tiles' "Last seen" is counted to: the frame's calendar time.
  const Clock* clock = &SystemClock();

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

  // The sections' background work (the service poll and operations, settings saves, account
  // calls, update checks): `life` ends with the record, whose tasks are all joined before any
  // other field goes.
  Context life = Context::Background().WithCancel();
  Tasks work;
  // Runs `call` on a task of the record's with a deadline of `limit` from now (none when 0; in
  // any case ended when the window goes), then posts `done` with its result to acct.done,
  // waiting while that queue is full, and asks for a redraw. When no task can be started,
  // `done` runs at once with that failure.
  void callInBackground(std::chrono::nanoseconds limit, std::function<Error(const Context&)> call,
                        std::function<void(const Error&)> done);
  // Ends the sections' background work and waits for it (Manage does so before the App closes).
  void endWork();

 private:
  void handleResult(ConnectResult r);
  // The sections of the side column (also the head of the narrow one), without the footer.
  std::vector<Widget> sideSections();
  // Starts the session window's task.
  void startSession(SessionStart st);
  bool autoTried_ = false;
  std::thread attempt_;  // the running (or last) attempt's task
  // The session windows' tasks; an ended one is joined when the next starts.
  struct SessionTask {
    std::thread task;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<SessionTask> sessions_;
  // What a session window's learnName reaches: this record while it lives.
  struct Learner {
    std::mutex mu;
    Manager* m = nullptr;
  };
  std::shared_ptr<Learner> learner_ = std::make_shared<Learner>();
};

// The text without the blanks at either end (the names and targets people type).
std::string trimmed(const std::string& s);

// Draws an image of picture size `pic` into a box of `box` pixels: scaled to fit (up or down),
// its aspect kept, centred; nothing when it would be under a pixel.
void drawContained(const Ctx& ctx, const std::shared_ptr<Image>& img, Point pic, Point box);

// Makes the record with its queues, tables and editor settings (no window yet).
std::unique_ptr<Manager> newManager(core::App* app, const std::string& version);

// Builds and runs the main window; returns after the window is destroyed and the App is closed.
void Manage(core::App& app, ManagerOps ops, const ManagerSeams& seams = {});

}  // namespace qm::ui
