// Downloading a 200 MiB installer from the tests' HTTPS web site on loopback: release::Download
// (streamed to "<path>.part", hashed on the way, renamed once it matches) beside `curl -o` of
// the same file from the same site in the same run, with the peak resident memory of each
// downloading process. The site runs in a process of its own, so its memory counts for neither.
//   download_bench [--runs N] [--mib M]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "release/publish.h"
#include "release/release.h"
#include "support/fake_web.h"
#include "support/process.h"

using namespace qm;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// The site's own process: serves `file` at /releases/<name> until its standard input closes.
int serve(const std::string& file) {
  test::FakeWebSite site;
  if (!site.ok()) return 1;
  site.PutFile("/releases/" + fs::path(file).filename().string(), file);
  std::printf("%s %s\n", site.URL().c_str(), site.CAFile().c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

struct Site {
  pid_t pid = -1;
  int in = -1;  // closing it ends the site
  std::string url, ca;
};

Site startSite(const std::string& self, const std::string& file) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::exit(1);
  Site s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    execl(self.c_str(), self.c_str(), "--serve", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  s.in = toChild[1];
  std::string line;
  char c;
  while (::read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
  close(fromChild[0]);
  size_t sp = line.find(' ');
  if (sp == std::string::npos) {
    std::fprintf(stderr, "download_bench: the site did not start\n");
    std::exit(1);
  }
  s.url = line.substr(0, sp);
  s.ca = line.substr(sp + 1);
  return s;
}

// A memory figure of this process in KiB: "VmHWM" (the peak since the last reset) or "VmRSS".
long statusKiB(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// Runs curl -o; its time in seconds, and its peak resident memory in KiB.
double curlOnce(const Site& site, const std::string& name, const std::string& out, long* maxKiB) {
  std::string url = site.url + "/releases/" + name;
  auto t0 = Steady::now();
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "--silent", "--show-error", "--fail", "--cacert", site.ca.c_str(), "-o", out.c_str(),
           url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "download_bench: curl failed (status %d)\n", status);
    std::exit(1);
  }
  *maxKiB = ru.ru_maxrss;
  return secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2]);
  int runs = 5;
  int64_t mib = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::max(1, std::atoi(argv[i + 1]));
  }
  signal(SIGPIPE, SIG_IGN);

  test::TempDir dir;
  const std::string installer = dir / ("Quillomar-9.9.9" + std::string(release::kExecutableSuffix));
  {
    std::ofstream out(installer, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<uint64_t> block(1 << 17);
    for (int64_t done = 0; done < (mib << 20); done += static_cast<int64_t>(block.size() * 8)) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  auto m = release::ManifestFor(installer, "9.9.9", std::chrono::system_clock::now(), "");
  if (!m.ok()) {
    std::fprintf(stderr, "download_bench: %s\n", m.error().Message().c_str());
    return 1;
  }
  Site site = startSite(fs::canonical("/proc/self/exe").string(), installer);
  release::WebClient client;
  client.TrustStore = site.ca;
  const std::string ours = dir / "ours";
  const std::string theirs = dir / "curl";
  fs::create_directory(ours);
  const std::string target = ours + "/" + m->File;
  const std::string curlOut = theirs;

  std::vector<double> dl, cu;
  long ourPeak = 0, curlPeak = 0, before = statusKiB("VmRSS");
  int64_t lastProgress = 0;
  for (int r = 0; r < runs + 1; ++r) {  // the first run of each warms the caches and is not counted
    fs::remove(target);
    fs::remove(curlOut);
    resetPeak();
    auto t0 = Steady::now();
    Error e = release::Download(Context::Background().WithTimeout(std::chrono::minutes(5)), &client,
                                site.url + "/releases", target, [&](int64_t done, int64_t) { lastProgress = done; }, *m);
    double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    if (e) {
      std::fprintf(stderr, "download_bench: %s\n", e.Message().c_str());
      return 1;
    }
    ourPeak = std::max(ourPeak, statusKiB("VmHWM"));
    long k = 0;
    double c = curlOnce(site, m->File, curlOut, &k);
    curlPeak = std::max(curlPeak, k);
    if (r > 0) {
      dl.push_back(secs);
      cu.push_back(c);
    }
  }
  close(site.in);
  waitpid(site.pid, nullptr, 0);
  if (lastProgress != m->Size || release::CheckFile(target, *m) || release::CheckFile(curlOut, *m)) {
    std::fprintf(stderr, "download_bench: a download does not match\n");
    return 1;
  }

  double ourS = median(dl), curlS = median(cu);
  double bytes = static_cast<double>(m->Size);
  std::printf("download of a %lld MiB installer over HTTPS on loopback, median of %d runs\n",
              static_cast<long long>(mib), runs);
  std::printf("  %-34s %8.3f s  %7.1f MiB/s\n", "release::Download", ourS, bytes / ourS / (1 << 20));
  std::printf("  %-34s %8.3f s  %7.1f MiB/s\n", "curl -o", curlS, bytes / curlS / (1 << 20));
  std::printf("  %-34s %8.2fx  (goal: within 1.3x)\n", "Download / curl", ourS / curlS);
  std::printf("  %-34s %8.1f MiB (resident before: %.1f MiB)\n", "peak resident, downloading process", ourPeak / 1024.0,
              before / 1024.0);
  std::printf("  %-34s %8.1f MiB\n", "peak resident, curl", curlPeak / 1024.0);
  return 0;
}
