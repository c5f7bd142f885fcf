// Numeric addresses for the host names of ICE servers. getaddrinfo takes no deadline and cannot
// be interrupted, so each name is looked up on a thread of its own, which a caller stops waiting
// for when its context ends; a name that is being looked up already is not asked again.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"

namespace qm::rtc {

// Each name that resolved before `ctx` ended, with its numeric address (IPv4 preferred). IP
// literals stand for themselves; a name that did not resolve in time is left out.
std::map<std::string, std::string> ResolveAll(const std::vector<std::string>& names, const Context& ctx);

bool IsIPLiteral(const std::string& s);

// Tests: lookups started from now on call `resolver` (empty: getaddrinfo again). It gives the
// numeric address or empty.
void SetResolver(std::function<std::string(const std::string&)> resolver);

}  // namespace qm::rtc
