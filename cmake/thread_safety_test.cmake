# The lock checks of base/mutex.h on small files of their own, compiled with the flags that the
# clang builds use: a sound use must build, and each breach must fail with the analysis's
# message, so that marks which stopped meaning anything (or flags that stopped failing the
# build) show here.
#
#   cmake -DQM_SOURCE_DIR=<repo> -DQM_SCRATCH=<folder> -DQM_CXX=<clang++> "-DQM_FLAGS=<flags>" -P thread_safety_test.cmake

if(NOT QM_SOURCE_DIR OR NOT QM_SCRATCH OR NOT QM_CXX)
  message(FATAL_ERROR "thread_safety_test: QM_SOURCE_DIR, QM_SCRATCH and QM_CXX are needed")
endif()
separate_arguments(flags UNIX_COMMAND "${QM_FLAGS}")
include(${CMAKE_CURRENT_LIST_DIR}/case_outcome.cmake)

# What every case shares: state guarded by a lock, a function that needs the lock held and one
# that must not be called with it held. @BODY@ is the case's code, run as a member.
set(prelude [=[
#include "base/mutex.h"

struct Counter {
  qm::Mutex mu;
  int n QM_GUARDED_BY(mu) = 0;
  void bumpLocked() QM_REQUIRES(mu) { ++n; }
  void tell() QM_EXCLUDES(mu) {}
  void body();
};

// Another object's state needs that object's lock.
void other(Counter& c) {
  qm::MutexLock lk(c.mu);
  ++c.n;
}

void Counter::body() {
@BODY@
}
]=])

set(names sound read write call held scope)
set(sound_want "ok")
set(sound_body [=[
  {
    qm::MutexLock lk(mu);
    ++n;
    bumpLocked();
  }
  tell();
]=])
set(read_want "error: reading variable 'n' requires holding mutex 'mu'")
set(read_body [=[
  int v = n;
  (void)v;
]=])
set(write_want "error: writing variable 'n' requires holding mutex 'mu' exclusively")
set(write_body [=[
  n = 1;
]=])
set(call_want "error: calling function 'bumpLocked' requires holding mutex 'mu' exclusively")
set(call_body [=[
  bumpLocked();
]=])
set(held_want "error: cannot call function 'tell' while mutex 'mu' is held")
set(held_body [=[
  qm::MutexLock lk(mu);
  tell();
]=])
set(scope_want "error: writing variable 'n' requires holding mutex 'mu' exclusively")
set(scope_body [=[
  {
    qm::MutexLock lk(mu);
  }
  n = 2;
]=])

set(failed 0)
file(REMOVE_RECURSE "${QM_SCRATCH}")
foreach(name ${names})
  set(BODY "${${name}_body}")
  string(CONFIGURE "${prelude}" text @ONLY)
  set(file "${QM_SCRATCH}/${name}.cpp")
  file(WRITE "${file}" "${text}")
  execute_process(COMMAND ${QM_CXX} -std=c++20 -fsyntax-only -I${QM_SOURCE_DIR}/src ${flags} ${file}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  qm_case_outcome("${name}" "${${name}_want}" "${rc}" "${err}" "the breach builds" "a sound use does not build")
endforeach()
if(failed)
  message(FATAL_ERROR "thread_safety_test: some cases failed")
endif()
message(STATUS "thread_safety_test: every case as expected")
file(REMOVE_RECURSE "${QM_SCRATCH}")
