#include "platform/system/security.h"

#include <cctype>
#include <cstdlib>

#include "base/format.h"

namespace qm::platform {

namespace {

constexpr std::pair<Trustee, const char*> kTrustees[] = {
    {Trustee::System, "SY"},    {Trustee::Administrators, "BA"}, {Trustee::AuthenticatedUsers, "AU"},
    {Trustee::InteractiveUsers, "IU"}, {Trustee::Users, "BU"},   {Trustee::Everyone, "WD"}};

// Two-letter right codes: the object-specific ones (on a service: query config, change config,
// query status, list dependents, start, stop, pause, interrogate, user-defined controls), the
// standard ones, and the file's combined ones.
constexpr std::pair<const char*, uint32_t> kRights[] = {
    {"CC", 0x1},      {"DC", 0x2},      {"LC", 0x4},      {"SW", 0x8},      {"RP", 0x10},
    {"WP", 0x20},     {"DT", 0x40},     {"LO", 0x80},     {"CR", 0x100},    {"SD", 0x10000},
    {"RC", 0x20000},  {"WD", 0x40000},  {"WO", 0x80000},  {"FA", 0x1F01FF}, {"FR", 0x120089},
    {"FW", 0x120116}, {"FX", 0x1200A0},
};

constexpr std::pair<const char*, uint32_t> kAceFlags[] = {
    {"OI", kObjectInherit}, {"CI", kContainerInherit}, {"NP", kNoPropagateInherit},
    {"IO", kInheritOnly},   {"ID", kInherited},
};

template <class Table>
std::optional<uint32_t> lookup(const Table& table, std::string_view code) {
  for (const auto& [name, value] : table) {
    if (code == name) return value;
  }
  return std::nullopt;
}

// The bits of a list of two-letter codes from `table`.
template <class Table>
Result<uint32_t> codes(const Table& table, std::string_view s, const char* list, const char* one) {
  if (s.size() % 2 != 0) return Errorf("sddl: %q is not a list of %s", s, list);
  uint32_t bits = 0;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto b = lookup(table, s.substr(i, 2));
    if (!b) return Errorf("sddl: the %s %q is not supported", one, s.substr(i, 2));
    bits |= *b;
  }
  return bits;
}

Result<uint32_t> parseRights(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::string digits(s.substr(2));
    char* end = nullptr;
    unsigned long long v = std::strtoull(digits.c_str(), &end, 16);
    if (digits.empty() || *end != '\0' || v > 0xFFFFFFFFull || !std::isxdigit(static_cast<unsigned char>(digits[0]))) {
      return Errorf("sddl: %q is not a number of rights", s);
    }
    return static_cast<uint32_t>(v);
  }
  if (s.empty()) return Errorf("sddl: %q is not a list of rights", s);
  return codes(kRights, s, "rights", "right");
}

Result<uint32_t> parseAceFlags(std::string_view s) { return codes(kAceFlags, s, "entry flags", "entry flag"); }

// "type;flags;rights;object;inherited object;trustee" without its parentheses.
Result<AccessRule> parseAce(std::string_view body) {
  std::vector<std::string_view> f;
  for (size_t start = 0;;) {
    size_t semi = body.find(';', start);
    f.push_back(body.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (f.size() != 6) return Errorf("sddl: the entry %q does not have six fields", body);
  if (f[0] != "A") return Errorf("sddl: the entry type %q is not supported", f[0]);
  if (!f[3].empty() || !f[4].empty()) return Errorf("sddl: object entries are not supported (%q)", body);
  AccessRule r;
  QM_ASSIGN_OR_RETURN(r.Inheritance, parseAceFlags(f[1]));
  QM_ASSIGN_OR_RETURN(r.Rights, parseRights(f[2]));
  auto who = TrusteeFromName(f[5]);
  if (!who) return Errorf("sddl: the trustee %q is not supported", f[5]);
  r.Who = *who;
  return r;
}

}  // namespace

const char* TrusteeName(Trustee t) {
  for (const auto& [who, name] : kTrustees) {
    if (who == t) return name;
  }
  return "";
}

std::optional<Trustee> TrusteeFromName(std::string_view name) {
  for (const auto& [who, n] : kTrustees) {
    if (name == n) return who;
  }
  return std::nullopt;
}

Result<SecurityDescriptor> ParseSDDL(std::string_view text) {
  if (text.size() < 2 || text[1] != ':') return Errorf("sddl: cannot read %q", text);
  if (text[0] != 'D') return Errorf("sddl: the part %q is not supported", text.substr(0, 2));
  SecurityDescriptor sd;
  sd.Dacl.emplace();
  std::string_view s = text.substr(2);
  // The DACL's flags come before its first entry.
  std::string_view flags = s.substr(0, s.find('('));
  for (size_t i = 0; i < flags.size();) {
    if (flags.substr(i, 2) == "AI" || flags.substr(i, 2) == "AR") {
      i += 2;
    } else if (flags[i] == 'P') {
      sd.DaclProtected = true;
      ++i;
    } else {
      return Errorf("sddl: %q after the DACL is not supported", flags.substr(i));
    }
  }
  s.remove_prefix(flags.size());
  while (!s.empty()) {
    if (s[0] != '(') return Errorf("sddl: %q after the DACL is not supported", s);
    size_t close = s.find(')');
    if (close == std::string_view::npos) return Errorf("sddl: the entry %q is not closed", s);
    QM_ASSIGN_OR_RETURN(AccessRule r, parseAce(s.substr(1, close - 1)));
    sd.Dacl->push_back(r);
    s.remove_prefix(close + 1);
  }
  return sd;
}

uint32_t GrantedRights(const std::vector<AccessRule>& rules, uid_t uid, std::optional<uid_t> consoleUser) {
  uint32_t rights = 0;
  for (const auto& r : rules) {
    if (r.Inheritance & kInheritOnly) continue;  // for what a folder holds, not the folder
    bool applies = false;
    switch (r.Who) {
      case Trustee::System:
      case Trustee::Administrators: applies = uid == 0; break;
      case Trustee::AuthenticatedUsers:
      case Trustee::Users:
      case Trustee::Everyone: applies = true; break;
      case Trustee::InteractiveUsers: applies = consoleUser && *consoleUser == uid; break;
    }
    if (applies) rights |= r.Rights;
  }
  return rights;
}

}  // namespace qm::platform
