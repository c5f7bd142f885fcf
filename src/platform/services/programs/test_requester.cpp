// A step for the elevation's tests: writes whom it acts for (a uid, or "nobody"), as it takes
// that at its start, into the file named by its first argument.
#include <cstdio>
#include <string>

#include "platform/services/elevation.h"

int main(int argc, char** argv) {
  qm::platform::TakeElevationRequester();
  if (argc < 2) return 2;
  const qm::platform::Requester r = qm::platform::ElevationRequester();
  const std::string text = r ? std::to_string(*r) : "nobody";
  FILE* f = std::fopen(argv[1], "w");
  if (!f) return 1;
  std::fputs(text.c_str(), f);
  return std::fclose(f) == 0 ? 0 : 1;
}
