// Writes a settings file for the demonstration: a new identity and password (as on first use),
// the one local broker, and no STUN servers, so that nothing leaves this machine.
#include <cstdio>

#include "base/json.h"
#include "config/config.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quillomar-demo-settings SETTINGS-FILE BROKER-URL\n");
    return 2;
  }
  std::string path = argv[1];
  auto loaded = qm::config::LoadScoped(path, false);
  if (!loaded.config) {
    std::fprintf(stderr, "error: %s\n", loaded.error.Message().c_str());
    return 1;
  }
  loaded.config.reset();
  std::FILE* in = std::fopen(path.c_str(), "rb");
  std::string text;
  char buf[4096];
  for (size_t n; in && (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
  if (in) std::fclose(in);
  auto j = qm::ParseOrderedJSON(text);
  if (!j.ok()) {
    std::fprintf(stderr, "error: %s is not a settings file\n", path.c_str());
    return 1;
  }
  (*j)["brokers"] = qm::OrderedJson::array({argv[2]});
  (*j)["ice_servers"] = qm::OrderedJson::array({qm::OrderedJson{{"urls", qm::OrderedJson::array()}}});
  std::string out = qm::DumpJSON(*j, 2) + "\n";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "error: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
