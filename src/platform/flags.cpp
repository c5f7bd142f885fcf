#include "platform/flags.h"

#include "base/format.h"

namespace qm::platform {

void FlagSet::String(const std::string& name, std::string* target, const std::string& help) {
  flags_.push_back({name, Kind::Text, target, help});
}
void FlagSet::Bool(const std::string& name, bool* target, const std::string& help) {
  flags_.push_back({name, Kind::Switch, target, help});
}
void FlagSet::Duration(const std::string& name, std::chrono::nanoseconds* target, const std::string& help) {
  flags_.push_back({name, Kind::Dur, target, help});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {
bool parseBool(const std::string& v, bool* out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return *out = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return *out = false, true;
  }
  return false;
}
}  // namespace

std::string FlagSet::set(const Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::Text:
      *static_cast<std::string*>(f.target) = value;
      return {};
    case Kind::Switch: {
      bool b;
      if (!parseBool(value, &b)) return Format("invalid boolean value %q for -%s: parse error", value, f.name);
      *static_cast<bool*>(f.target) = b;
      return {};
    }
    case Kind::Dur: {
      std::chrono::nanoseconds d;
      if (!qm::ParseDuration(value, &d)) {
        return Format("invalid value %q for flag -%s: parse error", value, f.name);
      }
      *static_cast<std::chrono::nanoseconds*>(f.target) = d;
      return {};
    }
  }
  return {};
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  Parsed p;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      p.outcome = Outcome::Error;
      p.error = Format("bad flag syntax: %s", a);
      return p;
    }
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (!f) {
      if (name == "h" || name == "help") {
        p.outcome = Outcome::Help;
        return p;
      }
      p.outcome = Outcome::Error;
      p.error = Format("flag provided but not defined: -%s", name);
      return p;
    }
    if (f->kind == Kind::Switch && !hasValue) {
      *static_cast<bool*>(f->target) = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        p.outcome = Outcome::Error;
        p.error = Format("flag needs an argument: -%s", name);
        return p;
      }
      value = args[++i];
    }
    if (std::string err = set(*f, value); !err.empty()) {
      p.outcome = Outcome::Error;
      p.error = err;
      return p;
    }
  }
  p.rest.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return p;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& f : flags_) {
    out += "  -" + f.name;
    if (f.kind == Kind::Text) out += " string";
    if (f.kind == Kind::Dur) out += " duration";
    out += "\n    \t" + f.help + "\n";
  }
  return out;
}

}  // namespace qm::platform
