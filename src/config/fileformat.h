// The settings file as it is on disk: the record of every key with its secrets still
// protected, and its exact text form (key order, omit rules, two-space indentation, the JSON
// writer's escaping).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::config {

struct filePeer {
  std::string name;
  std::string id;
  std::string password;  // protected
  int64_t modified = 0;  // Unix seconds, 0 for unknown
};

struct fileICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct fileAccount {
  std::string email;
  std::string token;     // protected
  std::string vaultKey;  // protected
};

struct fileSync {
  int64_t version = 0;
  std::map<std::string, std::string> base;
};

struct fileFormat {
  int64_t version = 1;
  std::string privateKey;  // protected
  std::string password;    // protected
  bool allowRemote = false;
  bool allowInput = false;
  std::string deviceName;
  std::vector<filePeer> peers;
  std::vector<std::string> brokers;
  std::vector<fileICEServer> iceServers;
  std::string theme;
  std::optional<fileAccount> account;
  bool hideAccountPrompt = false;
  std::optional<fileSync> sync;
};

std::string encodeFile(const fileFormat& f);

// Unknown keys are ignored and missing ones read as empty; the error is the decoder's text.
Result<fileFormat> decodeFile(std::string_view text);

// JSON text parsed as the decoder of these files does: the whole text, or only its first value
// (anything after it is ignored). Failures carry the parser's description of the fault.
Result<Json> parseJSONText(std::string_view text, bool firstValueOnly = false);

// Dumped JSON with the writer's default escaping of <, > and & (and the line and paragraph
// separators U+2028, U+2029), which may only occur inside texts.
std::string escapeJSON(std::string_view dumped);

}  // namespace qm::config
