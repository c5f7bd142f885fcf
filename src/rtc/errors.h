// The failures that callers of the transport recognise.
#pragma once

#include "base/error.h"

namespace qm::rtc {

// No route came up between the two peers; wrapped as "%w (timed out)" when the wait's
// deadline passed. Recognised through any wrapping with Is.
extern const Error ErrNoRoute;

// Every send and receive failure but the size limit.
extern const Error ErrConnClosed;  // "connection closed"

// A received message grew beyond 32 MiB.
extern const Error ErrOversized;  // "rtc: oversized message"

}  // namespace qm::rtc
