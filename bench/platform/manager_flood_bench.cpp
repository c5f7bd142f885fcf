// How long root waits for the service manager (connect, open a service, query its status)
// while the manager is idle and while a standard user floods it with every connection they can
// make and a connection piling up handles. Run as root.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "../common/made.h"
#include "../common/timing.h"
#include "platform/folders.h"
#include "platform/services/services.h"
#include "support/manager_flood.h"
#include "support/process.h"
#include "support/testuser.h"

namespace {

using namespace qm;

void rootRequest() {
  auto m = bench::Made(platform::ServiceManager::Connect(platform::kManagerAllAccess), "connect");
  auto h = bench::Made(m->Open("BenchService", platform::kServiceQueryStatus), "open");
  (void)bench::Made(h->QueryStatus(), "query");
}

double slowest(int runs) {
  double worst = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    rootRequest();
    worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return worst;
}

}  // namespace

int main() {
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) {
    std::fprintf(stderr, "manager_flood_bench: %s\n", why.c_str());
    return 1;
  }
  test::TempDir root;
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  setenv(platform::kRootVariable, root.path().c_str(), 1);
  platform::SetServiceManagerCommand([] { return std::vector<std::string>{test::BuiltProgram("platform_test_manager")}; });
  // The common limit of descriptors, which an unbounded manager would run out of.
  rlimit mine{}, low{};
  getrlimit(RLIMIT_NOFILE, &mine);
  low = mine;
  low.rlim_cur = std::min<rlim_t>(mine.rlim_cur, 1024);
  setrlimit(RLIMIT_NOFILE, &low);
  auto m = bench::Made(platform::ServiceManager::Connect(platform::kManagerAllAccess), "start the manager");
  setrlimit(RLIMIT_NOFILE, &mine);
  platform::ServiceConfig cfg;
  cfg.BinaryPath = "/bin/true";
  (void)bench::Made(m->Create("BenchService", cfg, platform::kServiceAllAccess), "create a service");

  const int runs = 200;
  auto idle = bench::Measure(runs, rootRequest);
  double idleWorst = slowest(50);
  bench::Print("root's request, the manager idle", idle);
  std::printf("%-58s slowest %8.3f ms\n", "", idleWorst);

  test::ManagerFlood flood(*user, root.path() + "/run/service-manager.sock", "BenchService");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood holds its share by now
  auto flooded = bench::Measure(runs, rootRequest);
  double floodedWorst = slowest(50);
  flood.Stop();
  bench::Print("root's request, a standard user flooding the manager", flooded);
  std::printf("%-58s slowest %8.3f ms (goal: under 1000 ms)\n", "", floodedWorst);
  std::printf("%-58s %ld connections made, at most %ld handles held at once (cap 256)\n", "the flood",
              flood.Connections(), flood.MostHandles());
  (void)m->Shutdown();
  unsetenv(platform::kRootVariable);
  return 0;
}
