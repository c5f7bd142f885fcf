// Test support: a child process in which no further thread can start, as on a system out of
// threads or memory, to show that a failed thread start is handled and never ends the process.
#pragma once

#include <functional>

namespace qm::test {

// Runs `body` in a child process and expects it to return true. The child is a death test in
// the "threadsafe" style: the test runs again from its start in a fresh process up to this
// call, so what the test made before it exists in the child too, made while there was room.
void ExpectInChild(const std::function<bool()>& body);

// In such a child only: limits the address space to what is mapped now, plus room for the
// stacks of `threads` more threads and a little memory, so that every thread start beyond
// those fails. Ends the child with status 4 when the limit does not bite as asked (the case
// would prove nothing).
void LeaveRoomForThreads(int threads = 0);

// Gives back what LeaveRoomForThreads took.
void GiveBackRoom();

}  // namespace qm::test
