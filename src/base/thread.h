// Starting a thread without throwing. A system out of threads or memory refuses a new thread;
// std::thread reports that by throwing, which would end the process from wherever it was
// started. Here it is an error value that the caller handles on its normal failure path.
#pragma once

#include <functional>
#include <thread>

#include "base/result.h"

namespace qm {

// "no thread could be started": the cause of every failed start, whatever its wrapping.
extern const Error ErrNoThread;

// `fn` on a new thread, or an error (wrapping ErrNoThread, with the system's reason) when none
// can be started; `fn` is then dropped unrun. Never throws.
Result<std::thread> StartThread(std::function<void()> fn) noexcept;

}  // namespace qm
