// What a benchmark cannot go on without: the value, or the failure printed and the program
// ended with status 1.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/result.h"

namespace qm::bench {

template <class T>
T Made(Result<T> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

}  // namespace qm::bench
