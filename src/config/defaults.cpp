#include "config/defaults.h"

#include <algorithm>

#include "base/buildinfo.h"

namespace qm::config {

std::vector<std::string> DefaultBrokers() {
  std::vector<std::string> out;
  if (!build::kOperatorHost.empty()) out.push_back("wss://" + std::string(build::kOperatorHost) + "/mqtt");
  for (auto b : build::kLegacyBrokers) out.emplace_back(b);
  return out;
}

std::vector<ICEServer> DefaultICEServers() {
  ICEServer s;
  if (!build::kOperatorHost.empty()) s.URLs.push_back("stun:" + std::string(build::kOperatorHost) + ":3478");
  for (auto u : build::kLegacySTUN) s.URLs.emplace_back(u);
  return {s};
}

bool legacyBrokers(const std::vector<std::string>& list) {
  return std::equal(list.begin(), list.end(), build::kLegacyBrokers.begin(), build::kLegacyBrokers.end());
}

bool legacyICEServers(const std::vector<ICEServer>& list) {
  if (list.size() != 1 || !list[0].Username.empty() || !list[0].Credential.empty()) return false;
  const auto& urls = list[0].URLs;
  return std::equal(urls.begin(), urls.end(), build::kLegacySTUN.begin(), build::kLegacySTUN.end());
}

}  // namespace qm::config
