#include "ui/main/thiscomputer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "base/utf8.h"
#include "core/app.h"
#include "identity/identity.h"
#include "ui/main/main_window.h"
#include "ui/main/service_card.h"

namespace qm::ui {

Tinted statusLine(bool serviceHosts, bool switchOn, int brokers, size_t viewers) {
  const Palette& p = pal();
  if (serviceHosts) {
    if (switchOn) return {"On. Reachable even when signed out, using the ID and password below.", p.Good()};
    return {"Off. The background service is installed but not accepting connections.", p.Muted()};
  }
  if (!switchOn) return {"Remote access is off. Nobody can connect to this computer.", p.Muted()};
  if (brokers == 0) return {"Going online\xE2\x80\xA6", p.Warn()};
  if (viewers > 0) return {"Someone is connected to this computer.", p.Link()};
  return {"Online. Ready for connections with the ID and password below.", p.Good()};
}

std::string maskPassword(const std::string& password) {
  std::string out;
  out.reserve(password.size() * 3);
  for (size_t i = 0; i < password.size(); i++) out += "\xE2\x80\xA2";
  return out;
}

namespace {

// Unicode's White_Space property.
bool whiteSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

}  // namespace

std::string trimWhiteSpace(const std::string& text) {
  size_t begin = text.size(), end = 0;
  for (size_t pos = 0; pos < text.size();) {
    auto [r, n] = Utf8Decode(text, pos);
    // An invalid byte decodes as the replacement rune, which is kept.
    if (!whiteSpace(r)) {
      begin = std::min(begin, pos);
      end = pos + n;
    }
    pos += n;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string();
}

std::string sinceLine(const host::SessionInfo& s) {
  std::time_t t = std::chrono::system_clock::to_time_t(s.Since);
  std::tm local{};
  localtime_r(&t, &local);
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", local.tm_hour, local.tm_min);
  std::string line = std::string("since ") + hm;
  if (!s.Route.empty()) line += " \xC2\xB7 " + s.Route;
  return line;
}

Ctx whileSaving(const Manager& m, const Ctx& ctx) { return ctx.InputOff(m.setBusy); }

Tinted settingStatus(const Manager& m) {
  if (m.setBusy) return {"Saving\xE2\x80\xA6 Windows may ask for administrator approval.", pal().Muted()};
  return {m.setMsg, live(m.setMsgCol)};
}

namespace {

// The end of a save, on the window's task: the message, then what follows a stored change.
void completeSave(Manager& m, const Error& saved, const Error& restarted, const std::string& what,
                  const std::function<void()>& after) {
  m.setBusy = false;
  if (saved) {
    m.setMsg = what + " was not changed: " + withPeriod(saved.Message());
    m.setMsgCol = pal().Bad();
    return;
  }
  if (restarted) {
    m.setMsg = "Saved, but the background service could not be restarted, so it is still using the old settings (" +
               restarted.Message() + "). Switch remote access off and on again to apply them.";
    m.setMsgCol = pal().Warn();
  }
  if (after) after();
  m.app->ThisComputerChanged();
}

}  // namespace

void changeSetting(Manager& m, const config::Change& change, const std::string& what, std::function<void()> after) {
  if (m.setBusy) return;
  m.setMsg.clear();
  if (m.svc.SaveSettings && m.app->Cfg->Machine()) {
    const bool serviceHosts = m.app->ServiceManaged();
    std::function<Error()> restart = m.svc.Restart;
    m.setBusy = true;
    auto task = [&m, save = m.svc.SaveSettings, restart, serviceHosts, change, what, after] {
      Error saved = save(change);
      Error restarted;
      if (!saved && serviceHosts && restart) restarted = restart();
      // Waits while an earlier completion is still queued; gives up only when the window goes.
      m.setDone.Put([&m, saved, restarted, what, after] { completeSave(m, saved, restarted, what, after); }, m.life);
      m.redraw();
    };
    if (!m.work.Go(std::move(task))) {
      completeSave(m, Error::New("no task could be started to save it"), {}, what, after);
    }
    return;
  }
  completeSave(m, m.app->Cfg->Apply(change), {}, what, after);
}

ThisComputerFrame thisComputerEvents(Manager& m, const Ctx& ctx) {
  core::App& app = *m.app;
  ThisComputerFrame f;
  f.serviceHosts = app.ServiceManaged();

  // 1. The remote-access switch.
  if (f.serviceHosts) {
    bool toggled;
    {
      std::lock_guard<std::mutex> lk(m.svcMu);
      if (m.svcWantState == -1) m.allow.value = m.svcRunning;
      toggled = m.allow.Update();
      if (toggled) m.svcWantState = m.allow.value ? 1 : 0;
    }
    if (toggled) {
      if (m.allow.value) applyService(m, m.svc.Start, "Turning on\xE2\x80\xA6");
      else applyService(m, m.svc.Stop, "Turning off\xE2\x80\xA6");
    }
  } else if (m.allow.Update()) {
    if (Error e = app.SetAllowRemote(m.allow.value)) {
      m.allow.value = app.Cfg->AllowRemote();
      m.setMsg = "Remote access was not changed: " + withPeriod(e.Message());
      m.setMsgCol = pal().Bad();
    }
  }

  // 2. The input permission: saved, then shown as stored.
  if (m.allowCtl.Update()) {
    config::Change c;
    c.AllowInput = m.allowCtl.value;
    changeSetting(m, c, "That setting", nullptr);
  }
  m.allowCtl.value = app.Cfg->AllowInput();

  // 3. Copying, showing and a new password.
  if (m.copyID.Clicked()) m.copy("id", app.FormattedID(), ctx);
  if (m.copyPw.Clicked()) m.copy("pw", app.Cfg->Password(), ctx);
  if (m.showPw.Clicked()) m.pwVisible = !m.pwVisible;
  if (m.newPw.Clicked()) {
    config::Change c;
    c.Password = identity::NewPassword();
    changeSetting(m, c, "The password", [&m] { m.pwVisible = true; });
  }
  if (m.changePw.Clicked()) {
    m.pwEditing = true;
    m.pwError.clear();
    m.pwEditor.SetText("");
    if (!ctx.disabled) m.pwEditor.Focus();
  }
  if (m.cancelPw.Clicked()) m.pwEditing = false;
  const bool save = m.savePw.Clicked();
  const bool submitted = m.pwEditor.Submitted();
  if ((save || submitted) && m.pwEditing) {
    config::Change c;
    c.Password = trimWhiteSpace(m.pwEditor.Text());
    if (Error invalid = c.Validate()) {
      m.pwError = sentence(invalid.Message());
    } else {
      m.pwError.clear();
      changeSetting(m, c, "The password", [&m] { m.pwEditing = false; });
    }
  }

  // 4. The viewers connected now, each with its Disconnect button.
  f.brokers = app.Bus->Connected();
  if (!f.serviceHosts) {
    f.sessions = app.Host->Sessions();
    std::set<uint64_t> live;
    for (const host::SessionInfo& s : f.sessions) {
      live.insert(s.ID);
      if (m.kick[s.ID].Clicked()) app.Host->Kick(s.ID);
    }
    std::erase_if(m.kick, [&](const auto& kv) { return !live.count(kv.first); });
  }
  return f;
}

Dims thisComputer(Manager& m, const Ctx& ctx) { return drawThisComputer(m, ctx, thisComputerEvents(m, ctx)); }

}  // namespace qm::ui
