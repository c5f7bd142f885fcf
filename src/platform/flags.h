// A command-line flag parser: one or two dashes and the name; a value after a blank or "=";
// a boolean alone or with "=" and its value; durations with unit suffixes; parsing stops at the
// first argument that is not a flag (or after "--").
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qm::platform {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, const std::string& help);
  void Bool(const std::string& name, bool* target, const std::string& help);
  void Duration(const std::string& name, std::chrono::nanoseconds* target, const std::string& help);

  enum class Outcome {
    Ok,     // flags parsed; `rest` holds the arguments after them
    Help,   // -h or -help: print Usage() and end with status 0
    Error,  // `error` says why: print it and Usage() on standard error and end with status 2
  };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string error;
    std::vector<std::string> rest;
  };
  Parsed Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per flag in the order of definition.
  std::string Usage() const;

  bool Defined(const std::string& name) const { return find(name) != nullptr; }

 private:
  enum class Kind { Text, Switch, Dur };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
  };
  const Flag* find(const std::string& name) const;
  std::string set(const Flag& f, const std::string& value);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace qm::platform
