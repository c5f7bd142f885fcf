// What the documents that once cost the logo reader and rasteriser far more than their size
// cost now: for each, the time and the peak memory of Parse alone, of Parse and Raster, and of
// the fuzz target given the document, each in a process of its own so that its peak is its own.
//   logo_costly_bench [FUZZ_LOGO [LIMIT_SECONDS]]
// A process still running after LIMIT_SECONDS (60) is stopped and shown as such.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "logo/costly_logos.h"
#include "logo/logo.h"
#include "logo/raster.h"

using namespace qm;

namespace {

struct Run {
  bool finished = false;
  double seconds = 0;
  long peakKB = 0;
  std::string note;  // what the step gave
};

// Runs `body` in a child; its result line comes back through a pipe.
template <class F>
Run inChild(int limit, F body) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    close(fds[0]);
    alarm(unsigned(limit));
    const std::string note = body();
    (void)!write(fds[1], note.data(), note.size());
    _exit(0);
  }
  close(fds[1]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peakKB = ru.ru_maxrss;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.note.append(buf, size_t(n));
  close(fds[0]);
  r.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    r.note = "still running, stopped";
  } else if (WIFSIGNALED(status)) {
    r.note = "ended by signal " + std::to_string(WTERMSIG(status));
  } else if (!r.finished) {
    r.note = "ended with status " + std::to_string(WEXITSTATUS(status));
  }
  return r;
}

std::string shortNote(std::string s) {
  if (s.size() > 70) s = s.substr(0, 67) + "...";
  return s;
}

void print(const char* what, const Run& r, int limit) {
  if (!r.finished && r.note == "still running, stopped") {
    std::printf("  %-26s > %6d s      peak %8.1f MB  (stopped)\n", what, limit, double(r.peakKB) / 1024);
    return;
  }
  std::printf("  %-26s %8.3f s      peak %8.1f MB  %s\n", what, r.seconds, double(r.peakKB) / 1024,
              shortNote(r.note).c_str());
}

std::string parseOnly(const std::string& doc) {
  auto got = logo::Parse(doc);
  return got.ok() ? "read, " + std::to_string(got->Shapes.size()) + " shapes" : got.error().Message();
}

std::string parseAndRaster(const std::string& doc, int px) {
  auto got = logo::Parse(doc);
  if (!got.ok()) return got.error().Message();
  auto pic = logo::Raster(got->WithBacking(), px, got->Size);
  return pic.ok() ? "drawn at " + std::to_string(px) + " px" : pic.error().Message();
}

}  // namespace

int main(int argc, char** argv) {
  const char* fuzzer = argc > 1 ? argv[1] : nullptr;
  const int limit = argc > 2 ? std::atoi(argv[2]) : 60;
  const std::string dir = "/tmp/logo_costly_bench." + std::to_string(getpid());
  if (fuzzer) std::system(("mkdir -p " + dir).c_str());

  std::printf("costly logo documents: time and peak resident memory, each step a process of its own\n");
  const std::string small(logo::Embedded());
  print("baseline: the mark, Parse", inChild(limit, [&] { return parseOnly(small); }), limit);
  print("baseline: the mark, Raster", inChild(limit, [&] { return parseAndRaster(small, 256); }), limit);
  std::vector<logo::CostlyLogo> docs = logo::CostlyLogos();
  docs.push_back({"far_cubics_920k", 24, [] { return logo::costly::farCubics(13333); }});
  docs.push_back({"full_squares_1600k", 256, [] { return logo::costly::fullSquares(60000); }});
  for (const logo::CostlyLogo& c : docs) {
    size_t bytes = 0;
    {
      const std::string doc = c.make();
      bytes = doc.size();
      if (fuzzer) std::ofstream(dir + "/" + c.name, std::ios::binary) << doc;
    }
    std::printf("%s (%zu bytes)\n", c.name, bytes);
    print("Parse", inChild(limit, [&] { return parseOnly(c.make()); }), limit);
    const std::string raster = "Parse and Raster at " + std::to_string(c.px) + " px";
    print(raster.c_str(), inChild(limit, [&] { return parseAndRaster(c.make(), c.px); }), limit);
    if (fuzzer) {
      const std::string file = dir + "/" + c.name;
      Run r = inChild(limit, [&] {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(fuzzer, fuzzer, file.c_str(), static_cast<char*>(nullptr));
        return std::string("cannot start the fuzz target");
      });
      if (r.finished) r.note = "ended with status 0";
      print("through the fuzz target", r, limit);
    }
  }
  if (fuzzer) std::system(("rm -rf " + dir).c_str());
  return 0;
}
