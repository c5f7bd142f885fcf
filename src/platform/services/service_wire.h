// What the service manager, its clients and the service framework share: where the manager
// lives, how its messages travel (one JSON object per packet of a SOCK_SEQPACKET socket), and the
// JSON forms of the records they exchange.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/services/services.h"

namespace qm::platform::wire {

// The requests of the manager's clients; a message names its request by "op".
enum class Request : uint8_t {
  Connect,
  Open,
  Create,
  Close,
  QueryStatus,
  QueryConfig,
  ChangeConfig,
  SetSecurity,
  QueryFailureActions,
  SetFailureActions,
  Delete,
  Start,
  Control,
  Elevate,
  Shutdown,
  Retire,
};

// Who may ask for a request: the manager checks it before the request's handler runs.
enum class Gate : uint8_t {
  Anyone,        // also before connecting ("connect" itself, which checks what it asks for)
  Connected,     // a connected caller
  Root,          // a connected caller that runs as root
  ManagerRight,  // a caller that connected with the manager's rights `rights`
  Handle,        // a handle of the caller's with the rights `rights` on a service that is there
  Control,       // the same, with the rights the request's control needs (ControlNeed)
};

struct RequestKind {
  Request id;
  const char* name;
  Gate gate;
  uint32_t rights;
  // Whether it still reaches a service marked for deletion; else that is its answer.
  bool reachesDeleted;
};

// Every request, in the order of Request. A name that is not here is an unknown request.
inline constexpr RequestKind kRequests[] = {
    {Request::Connect, "connect", Gate::Anyone, 0, false},
    {Request::Open, "open", Gate::Connected, 0, false},
    {Request::Create, "create", Gate::ManagerRight, kManagerCreateService, false},
    {Request::Close, "close", Gate::Connected, 0, false},
    {Request::QueryStatus, "query_status", Gate::Handle, kServiceQueryStatus, true},
    {Request::QueryConfig, "query_config", Gate::Handle, kServiceQueryConfig, false},
    {Request::ChangeConfig, "change_config", Gate::Handle, kServiceChangeConfig, false},
    {Request::SetSecurity, "set_security", Gate::Handle, kWriteDac, false},
    {Request::QueryFailureActions, "query_failure_actions", Gate::Handle, kServiceQueryConfig, false},
    {Request::SetFailureActions, "set_failure_actions", Gate::Handle, kServiceChangeConfig, false},
    {Request::Delete, "delete", Gate::Handle, kDelete, false},
    {Request::Start, "start", Gate::Handle, kServiceStart, false},
    {Request::Control, "control", Gate::Control, 0, false},
    {Request::Elevate, "elevate", Gate::Connected, 0, false},
    {Request::Shutdown, "shutdown", Gate::Root, 0, false},
    {Request::Retire, "retire", Gate::Root, 0, false},
};
inline constexpr size_t kRequestCount = std::size(kRequests);
static_assert(
    [] {
      for (size_t i = 0; i < kRequestCount; ++i) {
        if (static_cast<size_t>(kRequests[i].id) != i) return false;
      }
      return true;
    }(),
    "kRequests is in the order of Request");

constexpr const RequestKind& KindOf(Request r) { return kRequests[static_cast<size_t>(r)]; }
// The request named `name`, or null for an unknown one.
const RequestKind* FindRequest(std::string_view name);
// The message of a request: `fields` (an object, or null for none) with the request's name.
Json Message(Request r, Json fields = nullptr);

// What a handle needs for a request on its service: its rights, and whether the request
// still reaches a service marked for deletion.
struct HandleNeed {
  uint32_t rights;
  bool reachesDeleted;
};
// The need of "control" with the control code `control`: stopping needs kServiceStop and
// still reaches a service marked for deletion, interrogating kServiceInterrogate, a
// control of the service's own (128 to 255) kServiceUserDefinedControl; nothing for a code
// that is no control.
std::optional<HandleNeed> ControlNeed(uint32_t control);

// The messages on a service process's channel to the manager: the process says which service
// it is (hello), then its status as it changes; the manager gives it its arguments (start) and
// the controls.
inline constexpr const char* kChannelHello = "hello";
inline constexpr const char* kChannelStart = "start";
inline constexpr const char* kChannelStatus = "status";
inline constexpr const char* kChannelControl = "control";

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
