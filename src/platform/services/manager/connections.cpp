#include "platform/services/manager/connections.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/services/service_wire.h"
#include "platform/services/services.h"
#include "platform/time_scale.h"

namespace qm::platform::manager {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Connections taken per turn of the loop, and the pause after a failing accept, so that a
// listening socket that stays ready cannot keep the loop from everything else.
constexpr int kAcceptsPerTurn = 64;
constexpr auto kAcceptPause = milliseconds(100);

}  // namespace

bool Connections::Listen(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    log_("the socket path %s is too long", path);
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());  // a socket left by a manager that died; the lock says none serves it
  listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 64) != 0) {
    log_("cannot serve on %s: %s", path, std::strerror(errno));
    return false;
  }
  // Everyone may ask; what each caller may do is checked for every request.
  chmod(path.c_str(), 0666);
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return false;
  path_ = path;
  socketIno_ = st.st_ino;
  reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

bool Connections::Adopt(int fd, const std::string& path) {
  auto option = [fd](int name) {
    int v = 0;
    socklen_t len = sizeof v;
    return getsockopt(fd, SOL_SOCKET, name, &v, &len) == 0 ? v : -1;
  };
  struct stat st{};
  sockaddr_un a{};
  socklen_t alen = sizeof a;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || option(SO_TYPE) != SOCK_SEQPACKET || option(SO_ACCEPTCONN) != 1 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0 || a.sun_family != AF_UNIX ||
      std::strncmp(a.sun_path, path.c_str(), sizeof a.sun_path) != 0) {
    return false;
  }
  // The path must still name that socket, as StillOurs goes on checking.
  if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  listen_ = fd;
  path_ = path;
  socketIno_ = st.st_ino;
  reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

bool Connections::StillOurs() const {
  struct stat st{};
  return stat(path_.c_str(), &st) == 0 && st.st_ino == socketIno_;
}

void Connections::Accept() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
      if ((errno == EMFILE || errno == ENFILE) && reserve_ >= 0) {
        acceptWithReserve();
        continue;
      }
      // Nothing to take now; the socket stays ready, so waiting on it would only spin.
      acceptPausedUntil_ = SteadyClock::now() + kAcceptPause;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      close(fd);
      continue;
    }
    admit(fd, cred);
  }
}

void Connections::acceptWithReserve() {
  close(reserve_);
  reserve_ = -1;
  int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0) {
    // Root's request is answered: the user connection that has been quiet the longest makes room.
    int idlest = -1;
    for (const auto& [cfd, c] : clients_) {
      if (c.uid != 0 && !c.waiting && (idlest < 0 || c.lastAsked < clients_.at(idlest).lastAsked)) idlest = cfd;
    }
    if (idlest >= 0) Drop(idlest);
    admit(fd, cred);
  } else if (fd >= 0) {
    turnAway(fd, cred.uid, "no descriptor is left");
  }
  reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (reserve_ < 0) acceptPausedUntil_ = SteadyClock::now() + kAcceptPause;
}

void Connections::admit(int fd, const ucred& cred) {
  if (cred.uid != 0) {
    if (perUser_[cred.uid] >= kMaxUserConnections) return turnAway(fd, cred.uid, "it has too many connections");
    if (others_ >= kMaxConnections) return turnAway(fd, cred.uid, "users hold too many connections");
    ++perUser_[cred.uid];
    ++others_;
  }
  Client c;
  c.uid = cred.uid;
  c.pid = cred.pid;
  c.lastAsked = SteadyClock::now();
  clients_[fd] = c;
}

void Connections::turnAway(int fd, uid_t uid, const char* why) {
  // The caller reads why before it sees the connection closed. Nothing it sent may be left
  // unread at the close, which would reset the connection and lose the reason: no more can
  // come once reading is shut, and what came is read.
  (void)wire::Send(fd, wire::ErrorReply(kErrReqNotAccepted), false);
  shutdown(fd, SHUT_RD);
  char drop[512];
  while (recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
  }
  close(fd);
  auto now = SteadyClock::now();
  if (now - lastRefusalLog_ >= seconds(10)) {  // a flood would flood the log too
    lastRefusalLog_ = now;
    log_("refusing connections of uid %d: %s", uid, why);
  }
}

void Connections::Tick(TimePoint now, TimePoint* next) {
  const auto idle = ScaledWait(kIdleClose);
  std::vector<int> quiet;
  for (const auto& [fd, c] : clients_) {
    if (c.uid == 0 || c.waiting) continue;
    if (now - c.lastAsked >= idle) {
      quiet.push_back(fd);
    } else {
      *next = std::min(*next, c.lastAsked + idle);
    }
  }
  for (int fd : quiet) Drop(fd);
  if (acceptPausedUntil_ > now) *next = std::min(*next, acceptPausedUntil_);
}

Client* Connections::Find(int fd) {
  auto it = clients_.find(fd);
  return it == clients_.end() ? nullptr : &it->second;
}

void Connections::Drop(int fd) {
  auto it = clients_.find(fd);
  if (it != clients_.end() && it->second.uid != 0) {
    --others_;
    if (--perUser_[it->second.uid] == 0) perUser_.erase(it->second.uid);
  }
  if (it != clients_.end()) clients_.erase(it);
  close(fd);
}

void Connections::Reply(std::vector<int>& waiters, const Json& msg) {
  for (int fd : waiters) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) continue;
    it->second.waiting = false;
    if (!wire::Send(fd, msg, false)) Drop(fd);
  }
  waiters.clear();
}

}  // namespace qm::platform::manager
