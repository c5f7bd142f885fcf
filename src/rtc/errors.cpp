#include "rtc/errors.h"

namespace qm::rtc {

const Error ErrNoRoute = Error::New("could not establish a direct connection between the two networks");
const Error ErrConnClosed = Error::New("connection closed");
const Error ErrOversized = Error::New("rtc: oversized message");

}  // namespace qm::rtc
