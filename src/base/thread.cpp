#include "base/thread.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

namespace qm {

const Error ErrNoThread = Error::New("no thread could be started");

namespace {

// The failure with the system's reason; the bare sentinel when even that cannot be made.
Error noThread(int code) noexcept {
  try {
    return Error::Wrapped(std::string(ErrNoThread.Message()) + ": " + std::strerror(code), ErrNoThread);
  } catch (...) {
    return ErrNoThread;
  }
}

}  // namespace

Result<std::thread> StartThread(std::function<void()> fn) noexcept {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return noThread(e.code().value());
  } catch (const std::bad_alloc&) {
    return noThread(ENOMEM);
  } catch (...) {
    return ErrNoThread;
  }
}

}  // namespace qm
