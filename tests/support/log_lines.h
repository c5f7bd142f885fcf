// Test support: a log function that keeps every line, for checking what a component logged.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace qm::test {

class LogLines {
 public:
  // Lines go here for as long as this object lives.
  Logf logf() {
    return Logf([this](const std::string& line) {
      std::lock_guard<std::mutex> lk(m_);
      lines_.push_back(line);
    });
  }
  // How many lines equal `line`.
  int Count(const std::string& line) const {
    std::lock_guard<std::mutex> lk(m_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool Has(const std::string& line) const { return Count(line) > 0; }
  // How many lines start with `prefix`.
  int CountPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> lk(m_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  bool HasPrefix(const std::string& prefix) const { return CountPrefix(prefix) > 0; }
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lk(m_);
    return lines_;
  }
  // Every line, one a line, for failure messages.
  std::string Text() const {
    std::string out;
    for (const auto& l : All()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace qm::test
