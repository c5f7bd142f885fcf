// Helpers for this package's tests.
#pragma once

#include <initializer_list>

#include "rendezvous/bus.h"
#include "support/eventually.h"

namespace qm::rendezvous::testing {

// Waits until each bus has `each` connected brokers. Make the buses first and wait once: the
// client library notices a client made after another one connected only at its next poll,
// some 2 s later.
inline bool AllConnected(std::initializer_list<const Bus*> buses, int each = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return test::Eventually(
      [&] {
        for (const Bus* b : buses) {
          if (b->Connected() < each) return false;
        }
        return true;
      },
      timeout);
}

}  // namespace qm::rendezvous::testing
