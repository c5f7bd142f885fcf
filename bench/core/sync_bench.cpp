// Figures for the address-book sync against the tests' account service (HTTPS on loopback):
//   1. from a save on one App to its arrival on another, through the loop's kick and through a
//      direct round, beside one bare request and the kick's designed 1.5 s delay;
//   2. one sync round with 1,000 saved computers: nothing changed, a change made here, a change
//      taken from elsewhere, beside the parts it is made of (the bare request for the blob, the
//      vault work alone, one settings save); the key derivation runs once per sign-in and is
//      timed on its own;
//   3. how soon a cancelled long poll returns (without the wakeup it would wait for curl's
//      next poll, up to a second).
//   sync_bench [--runs N]
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/timing.h"
#include "core/app.h"
#include "platform/folders.h"
#include "support/eventually.h"
#include "support/fake_account.h"
#include "support/process.h"
#include "support/settings_file.h"

using namespace qm;
using namespace std::chrono_literals;

namespace {

const char* kEmail = "bench@example.com";
const char* kPassword = "correct horse";

std::string idOf(int i) {
  std::string s = std::to_string(i);
  return std::string(20 - s.size(), 'B') + s;
}

Context deadline() { return Context::Background().WithTimeout(30s); }

struct Rig {
  test::TempDir root;
  test::FakeAccount service{{.tls = true}};
  int apps = 0;

  Rig() {
    setenv(platform::kRootVariable, root.path().c_str(), 1);
    service.AddUser(kEmail, kPassword);
  }
  ~Rig() { unsetenv(platform::kRootVariable); }

  std::unique_ptr<core::App> app() {
    std::string path = root / ("app" + std::to_string(apps++) + ".json");
    if (!test::WriteLocalSettings(path, "tcp://127.0.0.1:1").empty()) return nullptr;
    core::AppOptions o;
    o.Path = path;
    o.Account = core::AppOptions::AccountService{service.URL(), service.CAFile()};
    auto a = core::App::NewWithOptions(o);
    if (!a.ok() || (*a)->SignIn(deadline(), kEmail, kPassword)) return nullptr;
    return std::move(*a);
  }
};

// Like bench::Measure, with an untimed step before every timed run.
bench::Figures measureAfter(int runs, const std::function<void()>& prepare, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    prepare();
    auto t0 = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return bench::Figures{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms[0]};
}

bool has(core::App& app, const std::string& id) {
  for (const auto& p : app.Book()->Peers()) {
    if (p.ID == id) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(3, std::atoi(argv[i + 1]));
  }
  Rig rig;
  if (!rig.service.ok()) {
    std::fprintf(stderr, "the account service did not start\n");
    return 1;
  }

  std::printf("key derivation (Argon2id, 64 MiB, 3 passes, 4 lanes; once per sign-in)\n");
  bench::Print("  DeriveKey", bench::Measure(std::max(3, runs / 3), [] { (void)vault::DeriveKey(kEmail, kPassword); }, 1));

  auto a = rig.app(), b = rig.app();
  if (!a || !b) {
    std::fprintf(stderr, "the Apps could not sign in\n");
    return 1;
  }
  account::Client bare{rig.service.URL(), "", std::nullopt, rig.service.CAFile()};
  std::string token = a->Book()->Account().Token;

  // 1. From a save to its arrival elsewhere.
  auto stopA = a->StartSync({});
  auto stopB = b->StartSync({});
  (void)a->SyncComputers(deadline());
  (void)b->SyncComputers(deadline());
  int next = 0;
  // Each run starts when both Apps are quiet again (their watchers also react to their own
  // writes), and is timed from the save.
  auto arrival = [&](bool kick) {
    std::vector<double> ms;
    for (int i = 0; i < (kick ? std::max(3, runs / 3) : runs); ++i) {
      std::this_thread::sleep_for(500ms);
      std::string id = idOf(next++);
      auto t0 = std::chrono::steady_clock::now();
      (void)a->Book()->SavePeer({"computer", id, "pw", {}});
      if (kick) a->SyncSoon();
      else (void)a->SyncComputers(deadline());
      if (!test::Eventually([&] { return has(*b, id); }, 30s)) std::fprintf(stderr, "%s never arrived\n", id.c_str());
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return bench::Figures{ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms[0]};
  };
  std::printf("\nfrom a save on one App to its arrival on another (median of %d)\n", runs);
  bench::Print("  reference: one bare request (GET /v1/vault)", bench::Measure(runs, [&] { (void)bare.Vault(deadline(), token); }));
  bench::Print("  save, a round on it, the other's long poll and round", arrival(false));
  bench::Print("  save and SyncSoon (the main window's way; the loop waits 1.5 s)", arrival(true));
  stopA();
  stopB();

  // 2. One round with 1,000 saved computers.
  for (int i = 0; i < 1000; ++i) (void)a->Book()->SavePeer({"computer " + std::to_string(i), idOf(10000 + i), "pw" + std::to_string(i), {}});
  (void)a->SyncComputers(deadline());
  (void)b->SyncComputers(deadline());
  std::printf("\none sync round with %zu saved computers (median of %d)\n", a->Book()->Peers().size(), runs);
  bench::Print("  reference: the bare request for the blob", bench::Measure(runs, [&] { (void)bare.Vault(deadline(), token); }));
  auto key = *vault::DeriveKey(kEmail, kPassword);
  auto stored = *bare.Vault(deadline(), token);
  std::printf("  (blob %zu bytes)\n", stored.Data.size());
  bench::Print("  reference: open, merge, compare and digest alone", bench::Measure(runs, [&] {
    auto remote = *vault::Open(stored.Data, key);
    auto base = vault::Base(remote, key);
    auto merged = vault::Merge(&base, remote, remote, key);
    (void)vault::Same(merged, remote, key);
    (void)vault::Base(merged, key);
  }));
  bool on = false;
  bench::Print("  reference: one settings save", bench::Measure(runs, [&] {
    on = !on;
    (void)a->Cfg->SetAllowRemote(on);
  }));
  bench::Print("  a round, nothing changed", bench::Measure(runs, [&] { (void)a->SyncComputers(deadline()); }));
  int edit = 0;
  auto changeHere = [&] { (void)a->Book()->SavePeer({"renamed " + std::to_string(edit++), idOf(10000), "pw", {}}); };
  bench::Print("  a round with one change made here", measureAfter(runs, changeHere, [&] { (void)a->SyncComputers(deadline()); }));
  auto changeThere = [&] {
    changeHere();
    (void)a->SyncComputers(deadline());
  };
  bench::Print("  a round taking one change made elsewhere",
               measureAfter(runs, changeThere, [&] { (void)b->SyncComputers(deadline()); }));

  // 3. A cancelled long poll.
  std::vector<double> cancel;
  for (int i = 0; i < runs; ++i) {
    auto ctx = Context::Background().WithCancel();
    std::chrono::steady_clock::time_point cancelled;
    std::thread t([&] {
      std::this_thread::sleep_for(100ms);
      cancelled = std::chrono::steady_clock::now();
      ctx.Cancel();
    });
    (void)bare.WaitVault(ctx, token, rig.service.VaultVersion(kEmail));
    auto back = std::chrono::steady_clock::now();
    t.join();
    cancel.push_back(std::chrono::duration<double, std::milli>(back - cancelled).count());
  }
  std::sort(cancel.begin(), cancel.end());
  std::printf("\na long poll cancelled while the service holds it (median of %d)\n", runs);
  bench::Print("  reference: one bare request (GET /v1/vault)", bench::Measure(runs, [&] { (void)bare.Vault(deadline(), token); }));
  bench::Print("  from Cancel to WaitVault's return", bench::Figures{cancel[cancel.size() / 2], cancel[cancel.size() * 95 / 100], cancel[0]});
  return 0;
}
