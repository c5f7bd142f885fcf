// Test support: a settings file for a test's own local broker. Include it only from tests that
// link the settings store (qm_config).
#pragma once

#include <string>

#include "base/json.h"
#include "config/config.h"
#include "support/process.h"

namespace qm::test {

// Creates the settings file at `path` as on first use (new identity and password), then makes
// it name only `broker` and no STUN servers, so nothing leaves the machine. Empty on success,
// else what failed. `machine` makes it a machine-wide file (its secrets sealed for the computer).
inline std::string WriteLocalSettings(const std::string& path, const std::string& broker, bool machine = false) {
  auto loaded = config::LoadScoped(path, machine);
  if (!loaded.config) return loaded.error.Message();
  loaded.config.reset();
  auto j = ParseOrderedJSON(ReadFile(path));
  if (!j.ok()) return path + " is not a settings file";
  (*j)["brokers"] = {broker};
  (*j)["ice_servers"] = OrderedJson::array({OrderedJson{{"urls", OrderedJson::array()}}});
  WriteFile(path, DumpJSON(*j, 2));
  return "";
}

}  // namespace qm::test
