// The service manager's connections: its socket, the callers on it (known by the socket's peer
// credentials), and the limits that keep any one local user from tying the manager up for the
// others. Root, whose processes are the system's own, is not limited.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/wait.h"
#include "platform/services/manager/log.h"

namespace qm::platform::manager {

// Connections of one user and of all users together, how long a connection may sit without
// asking anything, and how many handles one connection may keep open.
inline constexpr size_t kMaxUserConnections = 32;
inline constexpr size_t kMaxConnections = 256;
inline constexpr auto kIdleClose = std::chrono::seconds(60);
inline constexpr size_t kMaxHandles = 256;

// The reply that says a request was done.
inline Json OkReply() { return Json{{"ok", true}}; }

struct Client {
  uid_t uid = 0;
  pid_t pid = 0;
  bool connected = false;
  uint32_t managerAccess = 0;
  std::map<uint64_t, std::pair<std::string, uint32_t>> handles;  // id -> (service key, rights)
  bool waiting = false;  // its reply is deferred; it sends nothing meanwhile
  TimePoint lastAsked{};  // its last request, or when it connected
};

class Connections {
 public:
  explicit Connections(ManagerLog& log) : log_(log) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Serves on the socket at `path` (one that a manager that died left there is replaced);
  // false, logged, when it cannot.
  bool Listen(const std::string& path);
  // Goes on with a socket that already listens on `path` (a predecessor's); false when `fd` is
  // no such socket.
  bool Adopt(int fd, const std::string& path);
  // Whether the socket at the path is still the one this serves.
  bool StillOurs() const;

  int ListenFd() const { return listen_; }
  // Whether the socket is to be watched for connections now; it is not for a while after a
  // failing accept, when it stays ready with nothing to take.
  bool Accepting(TimePoint now) const { return now >= acceptPausedUntil_; }
  // Takes the connections that are waiting, up to a number per turn of the loop.
  void Accept();
  // Closes the connections of users but root that asked nothing for too long; `*next` is moved
  // up to when the next one would be, or the accept pause ends.
  void Tick(TimePoint now, TimePoint* next);

  // The client connected on `fd`, or null.
  Client* Find(int fd);
  // Calls `f(fd, client)` for each client; `f` adds and drops none.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [fd, c] : clients_) f(fd, c);
  }
  void Drop(int fd);
  // Answers the clients in `waiters` that are still connected, and empties it.
  void Reply(std::vector<int>& waiters, const Json& msg);

 private:
  // Takes a connection while no descriptor is left: root's is kept (another user's longest idle
  // one gives way), anyone else's is turned away.
  void acceptWithReserve();
  void admit(int fd, const ucred& cred);
  void turnAway(int fd, uid_t uid, const char* why);

  ManagerLog& log_;
  int listen_ = -1;
  int reserve_ = -1;  // a descriptor kept free for accepting when none is left
  ino_t socketIno_ = 0;
  std::string path_;
  TimePoint acceptPausedUntil_{};
  std::map<int, Client> clients_;
  std::map<uid_t, size_t> perUser_;  // connections of each user but root
  size_t others_ = 0;                // connections of all users but root
  TimePoint lastRefusalLog_{};
};

}  // namespace qm::platform::manager
