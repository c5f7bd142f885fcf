// What `quillomar -copied-files` costs when another program offers a file list: a list of
// ordinary size, and one of 64 MiB with millions of entries (far past the 100,000 that count),
// each read by a fresh process of the real program. Prints the time and the peak memory.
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

void report(const char* what, const qm::test::Xvfb& x, std::string data) {
  qm::test::XclipCopy copy(x.display(), data, "text/uri-list");
  // The child starts as a copy of this process: the list must not count as its memory.
  data.clear();
  data.shrink_to_fit();
  for (int i = 0; i < 500 && qm::test::XclipPaste(x.display(), "TARGETS").out.find("text/uri-list") == std::string::npos;
       ++i) {
  }
  auto r = qm::test::RunMeasured({qm::test::BuiltProgram("quillomar"), "-copied-files"}, {"DISPLAY=" + x.display()});
  size_t files = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
  std::printf("%-52s %8.3f s   peak %6ld MiB   %zu files\n", what, r.seconds, r.peakKiB / 1024, files);
}

}  // namespace

int main() {
  qm::test::Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "copied_list_bench: no X server\n");
    return 1;
  }
  report("1,000 files (reference)", x, entries(1000, "file:///home/someone/Documents/f-000001\r\n"));
  report("100,000 files, the most that count", x, entries(100000, "file:///home/someone/Documents/f-000001\r\n"));
  report("64 MiB, 4.5 million entries (refused: over 100,000)", x, list(64u << 20, "file:///tmp/a\r\n"));
  report("64 MiB, 1 million long entries (refused)", x,
         list(64u << 20, "file:///home/someone/Documents/a-longer-file-name-here-0001.txt\r\n"));
  return 0;
}
