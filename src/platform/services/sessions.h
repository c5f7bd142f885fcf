// Sessions and their tokens. The console session is the session that the first seat's login
// manager records as active ("ACTIVE=" in run/systemd/seats/seat0, with its user as
// "ACTIVE_UID="), and each session has a record of its own (run/systemd/sessions/<number>:
// "DISPLAY=" its X display, "UID=" the user signed in to it, "LEADER=" the process that logged
// it on), all below the redirecting root when one is set. Session numbers are the records'
// numbers. A change of the seat's record is a session change.
//
// A token (platform/process.h) says whose identity a process takes on and which session it
// runs in; processes started with one run on that session's display and know their session
// from XDG_SESSION_ID, as the login manager's own sessions do.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace qm::platform {

// The console session's number, or kNoSession.
uint32_t ActiveConsoleSession();

struct SessionRecord {
  uint32_t id = kNoSession;
  std::string display;
  std::optional<uid_t> user;  // nobody signed in (the sign-in screen) when empty
  pid_t leader = 0;
};

// The record of a session; fails when there is no such session.
Result<SessionRecord> LookupSession(uint32_t id);

// The session this process runs in (ProcessIdToSessionId of the current process).
Result<uint32_t> ProcessSession();

// This process's own identity moved into `session`. Needs administrator rights, as moving a
// token between sessions does.
Result<Token> OwnTokenIn(uint32_t session);
// The identity of the process that logged `session` on, when it runs with administrator
// rights: the system's identity in that session.
Result<Token> LeaderToken(uint32_t session);
// The identity of the user signed in to `session`. Needs administrator rights; fails when
// nobody is signed in there.
Result<Token> QueryUserToken(uint32_t session);

// The environment a new process of the token's user starts with, inheriting nothing from this
// process: HOME, USER, LOGNAME, SHELL and PATH of that user (the session's display and number
// come with the token itself).
Result<std::vector<std::string>> EnvironmentBlock(const Token& token);

// Records `session` as the console session (its own record and the seat's), or no console
// session at all. Only below a redirecting root: the real records belong to the login manager.
// The seat's record is replaced in one step, so a watcher sees one change.
Error SetConsoleSession(const std::optional<SessionRecord>& session);

// Watches the seat's record for session changes.
class SessionWatch {
 public:
  // Fails when the seat's folder cannot be watched (it is made below a redirecting root).
  static Result<std::unique_ptr<SessionWatch>> New();
  ~SessionWatch();
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // Readable when a change may have happened.
  int Fd() const { return fd_; }
  // Takes the pending notices without waiting; true when the seat's record changed.
  bool Drain();

 private:
  SessionWatch() = default;
  int fd_ = -1;
};

}  // namespace qm::platform
