// What the account service answers, as the client's parts read it: the records of its answers,
// the failure of a request it answered, the texts of an answer that did not come or was not
// understood, and the most of an answer that is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace qm::account {

// The failure of a request that the service answered with a status of 400 or more. Carried in
// a qm::Error (its text is Message), so it is found through any wrapping.
struct Error {
  int Status = 0;
  std::string Code;  // the service's error code; may be empty
  std::string Message;
};

struct RelayServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

struct RelayAccess {
  std::vector<RelayServer> ICEServers;
  std::optional<WallTime> ExpiresAt;  // absent: no stated expiry
};

struct SignedIn {
  std::string Email;  // as the service gives it
  std::string Token;
};

struct VaultRecord {
  int64_t Version = 0;  // 0: nothing stored yet
  Bytes Data;
};

extern const qm::Error ErrNotAnswering;    // "the Quillomar account service is not answering — ..."
extern const qm::Error ErrNotUnderstood;   // "the Quillomar account service sent an answer this version does not understand"

// The most of an answer that is read; the rest is cut off unread.
inline constexpr size_t kMaxAnswer = 512 * 1024;

}  // namespace qm::account
