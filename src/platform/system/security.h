// Security descriptors in the subset of their text form (SDDL) that this program writes: a DACL
// ("D:", optionally protected with "P") of allowing entries, each "(A;flags;rights;;;trustee)",
// with rights as two-letter codes or a hexadecimal number and one of a few well-known trustees.
// What a descriptor grants a caller is checked for real against the caller's uid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::platform {

// Whom an entry of an access list is for.
enum class Trustee {
  System,              // SY: the system itself (uid 0)
  Administrators,      // BA: administrators (uid 0)
  AuthenticatedUsers,  // AU: every account
  InteractiveUsers,    // IU: the user signed in at the console
  Users,               // BU: the computer's users (every account)
  Everyone,            // WD
};

// How an entry of a folder's list passes to what the folder holds.
inline constexpr uint32_t kObjectInherit = 0x1;      // OI
inline constexpr uint32_t kContainerInherit = 0x2;   // CI
inline constexpr uint32_t kNoPropagateInherit = 0x4; // NP
inline constexpr uint32_t kInheritOnly = 0x8;        // IO
inline constexpr uint32_t kInherited = 0x10;         // ID

// One allowing entry of an access list.
struct AccessRule {
  Trustee Who = Trustee::Everyone;
  uint32_t Rights = 0;
  uint32_t Inheritance = 0;
  bool operator==(const AccessRule&) const = default;
};

struct SecurityDescriptor {
  std::optional<std::vector<AccessRule>> Dacl;  // none when the text names no DACL
  bool DaclProtected = false;                    // "P": nothing is inherited from the parent
};

// Parses the subset above; anything outside it is an error that names what it met.
Result<SecurityDescriptor> ParseSDDL(std::string_view text);

// The two-letter name of a trustee ("SY", ...).
const char* TrusteeName(Trustee t);
std::optional<Trustee> TrusteeFromName(std::string_view name);

// The rights that `rules` grant the user `uid`; `consoleUser` is the user signed in at the
// console, when one is.
uint32_t GrantedRights(const std::vector<AccessRule>& rules, uid_t uid, std::optional<uid_t> consoleUser);

}  // namespace qm::platform
