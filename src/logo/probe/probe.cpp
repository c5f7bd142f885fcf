// logo_probe NAME: reads one of the costly documents (or the embedded mark, "mark") and draws
// it at the size its figures are taken at, printing what came of it, so that a test can measure
// that in a process of its own.
#include <cstdio>
#include <string>

#include "logo/costly_logos.h"
#include "logo/logo.h"
#include "logo/raster.h"

using namespace qm;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: logo_probe NAME\n");
    return 2;
  }
  const std::string name = argv[1];
  std::string doc;
  int px = 64;
  if (name == "mark") {
    doc = std::string(logo::Embedded());
  } else {
    for (const logo::CostlyLogo& c : logo::CostlyLogos()) {
      if (name == c.name) {
        doc = c.make();
        px = c.px;
      }
    }
    if (doc.empty()) {
      std::fprintf(stderr, "logo_probe: no document %s\n", name.c_str());
      return 2;
    }
  }
  auto got = logo::Parse(doc);
  if (!got.ok()) {
    std::printf("%s\n", got.error().Message().c_str());
    return 0;
  }
  auto pic = logo::Raster(got->WithBacking(), px, got->Size);
  std::printf("%s\n", pic.ok() ? "drawn" : pic.error().Message().c_str());
  return 0;
}
