// Connecting from the main window: the connect form, the attempt that runs in the background
// (at most one at a time), its outcome in the form or on a saved computer's tile, saving the
// computer afterwards, the command-line target, and a saved computer learning the host's name.
#include <algorithm>

#include "base/utf8.h"
#include "core/app.h"
#include "identity/identity.h"
#include "ui/kit/window.h"
#include "ui/main/main_window.h"
#include "ui/session/session_window.h"

namespace qm::ui {

std::string trimmed(const std::string& s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) a++;
  while (b > a && blank(s[b - 1])) b--;
  return s.substr(a, b - a);
}

Manager::Manager() { learner_->m = this; }

Manager::~Manager() {
  endWork();
  {
    std::lock_guard<std::mutex> lk(learner_->mu);
    learner_->m = nullptr;
  }
  if (cancel) cancel();
  if (attempt_.joinable()) attempt_.join();
  endSessions();
}

void Manager::endSessions() {
  // Closing the main window ends the program: the session windows still open close with it,
  // each closing its session, before the process ends.
  if (sessions_.empty()) return;
  CloseAllWindows();
  for (SessionTask& s : sessions_) s.task.join();
  sessions_.clear();
}

void Manager::startConnect(const std::string& idText, const std::string& password, const std::string& name,
                           bool saved) {
  if (connecting) return;
  attemptSaved = saved;
  attemptErr.clear();
  auto id = identity::NormalizeID(idText);
  if (!id.ok()) {
    attemptID.clear();
    attemptErr = sentence(id.error().Message());
    return;
  }
  attemptID = *id;
  if (app && attemptID == app->ID()) {
    attemptErr = "That is this computer's own ID.";
    return;
  }
  if (password.empty()) {
    attemptErr = "Enter the other computer's password.";
    return;
  }
  Context ctx = Context::Background().WithTimeout(attemptLimit);
  connecting = true;
  cancel = [ctx] { ctx.Cancel(); };
  Connector connect = connector;
  if (!connect && app) {
    connect = [a = app](const Context& c, const std::string& i, const std::string& p) { return a->Connect(c, i, p); };
  }
  // The last attempt's task has posted its result before this one could start; it is ending.
  if (attempt_.joinable()) attempt_.join();
  attempt_ = std::thread([this, ctx, connect, id = attemptID, password, saveName = trimmed(name)] {
    ConnectResult r;
    auto s = connect ? connect(ctx, id, password) : Result<std::unique_ptr<viewer::Session>>(Error::New("nothing to connect with"));
    if (s.ok() && *s) {
      r.session = std::move(*s);
    } else if (ctx.IsDone()) {
      // A cancel or the attempt's limit: the deadline's own failure, whatever the wait said.
      r.err = ctx.Err();
    } else {
      r.err = s.ok() ? Error::New("the connection was not made") : s.error();
    }
    ctx.Cancel();  // releases the deadline
    r.id = id;
    r.password = password;
    r.saveName = saveName;
    results.Put(std::move(r), Context::Background());
    redraw();
  });
}

void Manager::handleResult(ConnectResult r) {
  connecting = false;
  cancel = nullptr;
  if (!r.session) {
    if (r.err.Is(ErrCanceled)) {
      attemptErr.clear();
    } else if (r.err.Is(ErrDeadlineExceeded)) {
      attemptErr = "Timed out trying to connect.";
    } else {
      attemptErr = sentence(r.err.Message());
    }
    return;
  }
  attemptErr.clear();
  std::optional<config::Peer> known;
  std::shared_ptr<config::Config> book = app ? app->Book() : nullptr;
  if (book) {
    for (const config::Peer& p : book->Peers()) {
      if (p.ID == r.id) {
        known = p;
        break;
      }
    }
    // Without a typed name a new computer is saved under its formatted ID; a known one keeps its name.
    std::string name = !r.saveName.empty() ? r.saveName : known ? "" : identity::FormatID(r.id);
    if (Error e = book->SavePeer({name, r.id, r.password, {}})) {
      app->Logf("saved computers: %s was not saved: %v", r.id, e);
      attemptErr = "Connected, but this computer could not be added to your saved computers: " + withPeriod(e.Message());
    }
    app->SyncSoon();
  }
  if (!attemptSaved) {
    idEditor.SetText("");
    pwField.SetText("");
    nameEditor.SetText("");
  }
  const std::string title = !r.saveName.empty()            ? r.saveName
                            : known && !known->Name.empty() ? known->Name
                                                            : identity::FormatID(r.id);
  // The host's name reaches the saved computer only while this record lives.
  auto learn = [l = learner_, id = r.id](const std::string& hostName) {
    std::lock_guard<std::mutex> lk(l->mu);
    if (l->m) l->m->learnName(id, hostName);
  };
  startSession({std::move(r.session), title, r.id, learn});
}

void Manager::startSession(SessionStart st) {
  // Tasks of windows closed since are joined here, so they do not pile up.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->ended->load()) {
      it->task.join();
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  std::function<void(SessionStart)> open = openSession;
  if (!open) {
    open = [store = previews, files = fileOps](SessionStart s) {
      runSession(std::move(s.session), s.name, s.id, store, std::move(s.learn), files);
    };
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread t([open = std::move(open), st = std::make_shared<SessionStart>(std::move(st)), ended]() mutable {
    open(std::move(*st));
    ended->store(true);
  });
  sessions_.push_back({std::move(t), ended});
}

void Manager::learnName(const std::string& id, const std::string& hostName) {
  if (hostName.empty() || !app) return;
  std::shared_ptr<config::Config> book = app->Book();
  const std::string formatted = identity::FormatID(id);
  for (const config::Peer& p : book->Peers()) {
    if (p.ID != id || p.Name != formatted) continue;
    if (Error e = book->SavePeer({hostName, p.ID, p.Password, {}})) {
      app->Logf("saved computers: the name of %s was not saved: %v", id, e);
    }
    app->SyncSoon();
    redraw();
  }
}

void Manager::autoConnect() {
  if (autoTried_) return;
  autoTried_ = true;
  std::shared_ptr<AutoConnect> target = std::move(autoTarget);
  autoTarget.reset();
  if (!target || !app) return;
  const std::string wanted = Utf8ToLower(trimmed(target->Target));
  auto asID = identity::NormalizeID(target->Target);
  for (const config::Peer& p : app->Book()->Peers()) {
    if (Utf8ToLower(p.Name) == wanted || (asID.ok() && *asID == p.ID)) {
      startConnect(p.ID, target->Password.empty() ? p.Password : target->Password, "", true);
      return;
    }
  }
  // Not a saved computer: the target goes into the form as it was given; the password field
  // stays empty, so after a failure the user types it to try again.
  idEditor.SetText(target->Target);
  startConnect(target->Target, target->Password, "", false);
}

void Manager::connectEvents() {
  bool go = false;
  while (connectBtn.Clicked()) go = true;
  for (Editor* e : {&idEditor, &pwField, &nameEditor}) {
    if (e->Submitted()) go = true;
  }
  if (go) startConnect(idEditor.Text(), pwField.Text(), nameEditor.Text(), false);
  while (cancelBtn.Clicked()) {
    if (connecting && cancel) cancel();
  }
}

Dims Manager::connectForm(const Ctx& ctx) {
  const Palette& p = pal();
  const bool fromForm = connecting && !attemptSaved;
  Widget btn = [this, fromForm](const Ctx& c) {
    if (fromForm) return button(th, cancelBtn, "Cancel", kSecondary).Cancel()(c);
    // While a saved computer's attempt runs, Connect is shown but does not react.
    return button(th, connectBtn, "Connect", kPrimary).Default()(c.InputOff(connecting));
  };
  std::string statusText;
  Color statusColor;
  if (fromForm) {
    statusText = "Connecting\xE2\x80\xA6";
    statusColor = p.Muted();
  } else if (!attemptSaved && !attemptErr.empty()) {
    statusText = attemptErr;
    statusColor = p.Bad();
  }
  Widget status = label(th, statusColor, statusText, 13);
  auto fieldOf = [this](Editor& ed, const char* hint) -> Widget {
    return [this, &ed, hint](const Ctx& c) { return field(c, th, ed, hint, false); };
  };
  Widget id = fieldOf(idEditor, "ID of the other computer");
  Widget pw = fieldOf(pwField, "Its password");
  Widget name = fieldOf(nameEditor, "Name (optional)");

  std::vector<FlexChild> rows{Rigid(sectionTitle("Connect to a computer")), Rigid(vspace(12))};
  if (ctx.cs.max.x < ctx.Dp(640)) {
    for (auto w : {Rigid(id), Rigid(vspace(8)), Rigid(pw), Rigid(vspace(8)), Rigid(name), Rigid(vspace(12))}) {
      rows.push_back(std::move(w));
    }
    rows.push_back(Rigid([&](const Ctx& c) {
      std::vector<FlexChild> row{Rigid(btn)};
      if (!statusText.empty()) {
        row.push_back(Rigid(hspace(12)));
        row.push_back(Flexed(1, status));
      }
      return Row(Align::Middle).Layout(c, row);
    }));
  } else {
    rows.push_back(Rigid([&](const Ctx& c) {
      return Row(Align::Middle).Layout(c, {Flexed(3, id), Rigid(hspace(8)), Flexed(2, pw), Rigid(hspace(8)),
                                           Flexed(2, name), Rigid(hspace(10)), Rigid(btn)});
    }));
    if (!statusText.empty()) {
      rows.push_back(Rigid(vspace(10)));
      rows.push_back(Rigid(status));
    }
  }
  return Column().Layout(ctx, rows);
}

}  // namespace qm::ui
