// What `quillomar -copied-files` costs when another program offers a file list: lists of
// ordinary size, lists up to the 64 MiB that are read, and lists past the limits on bytes or
// entries, each read by a fresh process of the real program. Prints the time and the peak
// memory of each, the peak above that of the smallest list (the program's own), and the bound
// the reading keeps to: 1.2 times the list's size plus 8 MiB above the program's own.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/measured_run.h"
#include "support/process.h"
#include "support/xclip.h"
#include "support/xserver.h"

namespace {

std::string list(size_t bytes, const std::string& entry) {
  std::string s;
  s.reserve(bytes);
  while (s.size() + entry.size() <= bytes) s += entry;
  return s;
}

std::string entries(size_t n, const std::string& entry) { return list(n * entry.size(), entry); }

// One line of exactly `bytes` bytes with its line end.
std::string line(size_t bytes) {
  std::string head = "file:///home/someone/Documents/";
  return head + std::string(bytes - head.size() - 2, 'a') + "\r\n";
}

struct Case {
  const char* what;
  std::string data;
  long beforeMiB;  // its peak, measured on this machine, while a list was read whole and then decoded
};

struct Measured {
  double seconds;
  long peakKiB;
  size_t files;
};

Measured measure(const qm::test::Xvfb& x, std::string& data) {
  qm::test::XclipCopy copy(x.display(), data, "text/uri-list");
  // The child starts as a copy of this process: the list must not count as its memory.
  data.clear();
  data.shrink_to_fit();
  for (int i = 0; i < 500 && qm::test::XclipPaste(x.display(), "TARGETS").out.find("text/uri-list") == std::string::npos;
       ++i) {
  }
  auto r = qm::test::RunMeasured({qm::test::BuiltProgram("quillomar"), "-copied-files"}, {"DISPLAY=" + x.display()});
  return {r.seconds, r.peakKiB, static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'))};
}

}  // namespace

int main() {
  qm::test::Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "copied_list_bench: no X server\n");
    return 1;
  }
  constexpr size_t kMiB = 1 << 20;
  constexpr size_t kLimit = 64 * kMiB;
  Case cases[] = {
      {"1,000 files (reference)", entries(1000, "file:///home/someone/Documents/f-000001\r\n"), 18},
      {"100,000 files, the most that count", entries(100000, "file:///home/someone/Documents/f-000001\r\n"), 35},
      {"99,000 lines of 677 bytes (within both limits)", entries(99000, line(677)), 179},
      {"one line just under 64 MiB (a name too long: none)", line(kLimit - 16), 230},
      {"one line just over 64 MiB (refused)", line(kLimit + 16), 83},
      {"64 MiB, 4.5 million entries (refused: over 100,000)", list(kLimit, "file:///tmp/a\r\n"), 21},
      {"64 MiB, 1 million long entries (refused)",
       list(kLimit, "file:///home/someone/Documents/a-longer-file-name-here-0001.txt\r\n"), 27},
      {"3.1 million short lines (refused: over 100,000)", entries(3100000, "file:///a\r\n"), 21},
  };
  std::printf("%-52s %8s %8s %8s %8s %8s %8s  %s\n", "list", "MiB", "seconds", "peak", "above", "bound", "before",
              "files");
  long ownKiB = -1;
  for (auto& c : cases) {
    double mib = static_cast<double>(c.data.size()) / kMiB;
    Measured m = measure(x, c.data);
    if (ownKiB < 0) ownKiB = m.peakKiB;
    double above = static_cast<double>(m.peakKiB - ownKiB) / 1024;
    double bound = 1.2 * mib + 8;
    std::printf("%-52s %8.1f %8.3f %8ld %8.1f %8.1f %8ld  %zu%s\n", c.what, mib, m.seconds, m.peakKiB / 1024, above,
                bound, c.beforeMiB, m.files, above > bound ? "   OVER THE BOUND" : "");
  }
  std::printf("(MiB; peak: of the whole process; above: over the reference's peak; before: the peak measured here "
              "while a list was read whole before it was decoded)\n");
  return 0;
}
