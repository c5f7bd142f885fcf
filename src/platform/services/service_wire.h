// What the service manager, its clients and the service framework share: where the manager
// lives, how its messages travel (one JSON object per packet of a SOCK_SEQPACKET socket), and the
// JSON forms of the records they exchange.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/services/services.h"

namespace qm::platform::wire {

// The largest message either side sends or takes.
inline constexpr size_t kMaxMessage = 256 * 1024;

// The variable that tells a service process which descriptor is its channel to the manager.
inline constexpr const char* kChannelVariable = "QUILLOMAR_SERVICE_CHANNEL";

std::string SocketPath();    // run/service-manager.sock
std::string LockPath();      // run/service-manager.lock
std::string DatabaseDir();   // var/lib/service-manager
std::string LogPath();       // var/log/service-manager.log
// What the administrator prompt answers, per user: etc/service-manager/elevation.
std::string ElevationPolicyPath();

// A connection to the manager's socket, or -1 with errno set.
int Dial();

// One message, with a descriptor handed along when `passFd` is not -1; false when the peer is
// gone or the message could not be sent whole.
bool Send(int fd, const Json& msg, bool wait = true, int passFd = -1);
// The next message, waiting up to `timeoutMs` (-1: without limit). Nothing when the peer is
// gone, the time ran out (then `*timedOut` is set) or the message is damaged. A descriptor that
// came with it goes to `*passed` (-1 when none), or is closed when `passed` is null.
std::optional<Json> Receive(int fd, int timeoutMs = -1, bool* timedOut = nullptr, int* passed = nullptr);

// Why a request could not be sent: the reason a manager that turned the connection away gave
// before it closed it, else that the manager does not run.
Error SendFailure(int fd);

// An error reply, and the Error a reply stands for (nil when it is not an error).
Json ErrorReply(uint32_t code, const std::string& message = "");
Error ReplyError(const Json& reply);

Json ToJson(const ServiceStatus& s);
ServiceStatus StatusFrom(const Json& j);
Json ToJson(const ServiceConfig& c);
ServiceConfig ConfigFrom(const Json& j);
Json ToJson(const FailureActions& f);
FailureActions FailureActionsFrom(const Json& j);
Json ToJson(const std::vector<AccessRule>& rules);
std::vector<AccessRule> RulesFrom(const Json& j);

// A service name that can name a record file: 1 to 256 printable ASCII characters without
// slashes, not starting with a dot. Names compare without regard to case.
bool ValidName(const std::string& name);
std::string Key(const std::string& name);  // the lower-case form the record file is named by

// Number fields, with the fallback when missing or of another kind.
uint32_t U32(const Json& j, const char* key, uint32_t fallback = 0);
uint64_t U64(const Json& j, const char* key);

// The rights that `rules` grant the user `uid`.
uint32_t Granted(const std::vector<AccessRule>& rules, uid_t uid);
// The rights on the manager itself: everything for administrators, connecting and listing for
// everyone else.
uint32_t ManagerRights(uid_t uid);

}  // namespace qm::platform::wire
