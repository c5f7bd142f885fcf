#include "ui/main/service_card.h"

#include "core/app.h"
#include "ui/main/main_window.h"

namespace qm::ui {

namespace {

constexpr const char* kWaiting = "Waiting for the administrator prompt\xE2\x80\xA6";

// (installed, running) as the operations tell them; their errors count as their boolean.
std::pair<bool, bool> probe(const ServiceOps& svc) {
  bool installed = svc.Installed().value_or(false);
  bool running = installed && svc.Running && svc.Running().value_or(false);
  return {installed, running};
}

}  // namespace

void pollService(Manager& m, std::chrono::nanoseconds period) {
  if (!m.svc.Supported || !m.svc.Installed) return;
  auto [installed, running] = probe(m.svc);
  {
    std::lock_guard<std::mutex> lk(m.svcMu);
    m.svcInstalled = installed;
    m.svcRunning = running;
    m.svcWantState = -1;
  }
  bool started = m.work.Go([&m, period] {
    while (!m.life.Sleep(period)) {
      auto [inst, run] = probe(m.svc);
      bool changed;
      {
        std::lock_guard<std::mutex> lk(m.svcMu);
        changed = inst != m.svcInstalled || run != m.svcRunning;
        m.svcInstalled = inst;
        m.svcRunning = run;
        if ((m.svcWantState == 0 && !run) || (m.svcWantState == 1 && run)) m.svcWantState = -1;
      }
      if (changed) m.redraw();
    }
  });
  if (!started && m.app) m.app->Logf("main window: the background service's state cannot be followed: no task could be started");
}

ServiceState svcState(Manager& m) {
  std::lock_guard<std::mutex> lk(m.svcMu);
  return {m.svcInstalled, m.svcRunning, m.svcBusy, m.svcMsg, m.svcWantState};
}

void applyService(Manager& m, std::function<Error()> op, const std::string& busyText) {
  {
    std::lock_guard<std::mutex> lk(m.svcMu);
    m.svcBusy = true;
    m.svcMsg = busyText;
  }
  m.redraw();
  auto finish = [&m](const Error& e) {
    {
      std::lock_guard<std::mutex> lk(m.svcMu);
      m.svcMsg = e ? sentence(e.Message()) : "";
      m.svcBusy = false;
    }
    m.redraw();
  };
  if (!op) {
    finish(Error::New("this operation is not available"));
    return;
  }
  if (!m.work.Go([op = std::move(op), finish] { finish(op()); })) {
    finish(Error::New("the operation could not be started: no task is available"));
  }
}

UnattendedView unattendedView(bool serviceHosts, const ServiceState& s) {
  UnattendedView v;
  if (serviceHosts) {
    v.title = "Unattended access";
    v.text =
        "The background service keeps this computer reachable even when no one is signed in. Viewers still need this "
        "computer's ID and password.";
    v.action = UnattendedView::Remove;
  } else {
    v.title = "Reach this computer when signed out";
    v.text =
        "Install a background service so you can reach this computer even when it is at the sign-in screen \xE2\x80\x94 "
        "for example after a Windows Update restart. Installing asks for administrator approval once.";
    v.action = UnattendedView::Install;
  }
  // The mode stays as the process started; a service that came or went since asks for a restart.
  if (s.installed != serviceHosts) {
    v.restart = true;
    v.notice = serviceHosts ? "Background service removed. Restart Quillomar to finish."
                            : "Background service installed. Restart Quillomar to begin using it.";
  }
  v.disabled = s.busy;
  v.message = s.msg;
  v.messageColor = s.busy || s.msg.empty() ? pal().Muted() : pal().Bad();
  return v;
}

void unattendedEvents(Manager& m) {
  if (m.svcInstall.Clicked() && m.svc.Install) applyService(m, m.svc.Install, kWaiting);
  if (m.svcUninstall.Clicked() && m.svc.Uninstall) applyService(m, m.svc.Uninstall, kWaiting);
  if (m.svcRelaunch.Clicked() && m.svc.Relaunch) m.svc.Relaunch();
}

Dims unattended(Manager& m, const Ctx& ctx) {
  unattendedEvents(m);
  const bool serviceHosts = m.app && m.app->ServiceManaged();
  return drawUnattended(m, ctx, unattendedView(serviceHosts, svcState(m)));
}

}  // namespace qm::ui
