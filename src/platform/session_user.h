// The user signed in to this computer's session, and acting as that user. A process with
// administrator rights (the background service's worker) does file work for the signed-in user:
// on a fresh thread that takes on the user's identity for as long as the work runs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

#include "base/error.h"
#include "base/result.h"
#include "platform/folders.h"

namespace qm::platform {

// The user of the active session of the first seat, as the login manager records it
// ("ACTIVE_UID=" in /run/systemd/seats/seat0, below the QUILLOMAR_ROOT override when one is set).
// Fails when nobody is signed in.
Result<User> SignedInUser();

// Records `uid` as the signed-in user, or nobody. Only under a QUILLOMAR_ROOT override: the real
// record belongs to the login manager.
Error SetSignedInUser(std::optional<uid_t> uid);

// Whether the process runs as the system account, which here is effective uid 0.
bool RunningAsSystem();

// Runs `fn` on a fresh thread that takes on `user`'s uid, gid and supplementary groups (for that
// thread only) and gives them back after fn returns; fn's error is returned. When taking on the
// identity fails, fn does not run and that failure is returned. The thread ends after each call,
// so nothing else ever runs on a thread that may still carry the user's identity. Needs
// administrator rights; fn must not depend on the caller's thread.
Error RunAsUser(const User& user, const std::function<Error()>& fn);

}  // namespace qm::platform
