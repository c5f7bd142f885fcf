# The include check on small projects of its own: each case writes a project of a few
# libraries, configures it, and expects the configure to pass or to fail with the message that
# names the file, the include and the missing link.
#
#   cmake -DQM_SOURCE_DIR=<repo> -DQM_SCRATCH=<folder> [-DQM_GENERATOR=<gen>] -P include_check_test.cmake

if(NOT QM_SOURCE_DIR OR NOT QM_SCRATCH)
  message(FATAL_ERROR "include_check_test: QM_SOURCE_DIR and QM_SCRATCH are needed")
endif()
if(NOT QM_GENERATOR)
  set(QM_GENERATOR "Ninja")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/case_outcome.cmake)

# The project every case shares: low <- mid (public) <- top, mid links base privately, a test
# program of low, kit owning ui/kit inside an unowned ui folder, and a tool outside src whose
# folder the circle rule leaves alone.
set(base_cmake [=[
cmake_minimum_required(VERSION 3.25)
project(include_check_fixture LANGUAGES CXX)
include(@QM_SOURCE_DIR@/cmake/include_check.cmake)
set(src ${CMAKE_SOURCE_DIR}/src)
foreach(lib base low mid top side ui/kit)
  string(REPLACE "/" "_" t ${lib})
  add_library(${t} STATIC src/${lib}/${t}.cpp)
  target_include_directories(${t} PUBLIC ${src})
  qm_include_owner(${t} ${src}/${lib} ${src})
endforeach()
target_link_libraries(mid PUBLIC low PRIVATE base)
target_link_libraries(top PRIVATE mid)
target_link_libraries(side PRIVATE low)
add_executable(low_test src/low/low_test.cpp)
target_link_libraries(low_test PRIVATE low)
add_executable(tool tools/tool.cpp)
target_link_libraries(tool PRIVATE low)
qm_check_includes(NO_CIRCLES_IN src)
]=])

# name | expected: "ok" or a text the failure must contain | files as path=contents, "&" apart
# (paths from src/)
set(cases
  "links are followed|ok|top/top.cpp=#include \"mid/mid.h\"\n#include \"low/low.h\"\n"
  "a missing link|src/side/side.cpp includes \"mid/mid.h\" of mid, but side does not link mid|side/side.cpp=#include \"mid/mid.h\"\n"
  "a header of the library is checked|src/side/side.h includes \"top/top.h\" of top, but side does not link top|side/side.h=#include \"top/top.h\"\n"
  "a private link gives no includes|src/top/top.cpp includes \"base/base.h\" of base, but top does not link base|top/top.cpp=#include \"base/base.h\"\n"
  "an include no library owns|src/top/top.cpp includes \"ui/old.h\", which no library owns|top/top.cpp=#include \"ui/old.h\"\n"
  "test support is checked with its program|src/low/low_testing.h includes \"mid/mid.h\" of mid, but low_test does not link mid|low/low_test.cpp=#include \"low/low_testing.h\"\n&low/low_testing.h=#include \"mid/mid.h\"\n"
  "an include circle|include circle (a name stands for its header and its source): src/low/a -> src/low/b -> src/low/a|low/low.cpp=#include \"low/a.h\"\n&low/a.h=#include \"low/b.h\"\n&low/b.h=#include \"low/a.h\"\n"
  "a circle through the sources|: src/low/a -> src/low/b -> src/low/a|low/low.cpp=#include \"low/a.h\"\n&low/a.h=#include \"low/b.h\"\n&low/a.cpp=#include \"low/a.h\"\n&low/b.h=#pragma once\n&low/b.cpp=#include \"low/b.h\"\n#include \"low/a.h\"\n"
  "a circle outside the user interface|: src/top/x -> src/top/y -> src/top/x|top/top.cpp=#include \"top/x.h\"\n&top/x.h=#include \"top/y.h\"\n&top/y.h=#include \"top/x.h\"\n"
  "a circle outside the folders looked at|ok|../tools/tool.cpp=#include \"x.h\"\n&../tools/x.h=#include \"y.h\"\n&../tools/y.h=#include \"x.h\"\n"
  "a source that includes its own header|ok|low/low.cpp=#include \"low/a.h\"\n&low/a.h=#include \"low/b.h\"\n&low/a.cpp=#include \"low/a.h\"\n#include \"low/b.h\"\n&low/b.h=#pragma once\n&low/b.cpp=#include \"low/b.h\"\n"
)

set(failed 0)
file(REMOVE_RECURSE "${QM_SCRATCH}")
set(n 0)
foreach(c ${cases})
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 want)
  list(GET parts 2 spec)
  set(dir "${QM_SCRATCH}/case${n}")
  string(CONFIGURE "${base_cmake}" text @ONLY)
  file(WRITE "${dir}/CMakeLists.txt" "${text}")
  foreach(lib base low mid top side ui/kit)
    string(REPLACE "/" "_" t ${lib})
    file(WRITE "${dir}/src/${lib}/${t}.cpp" "")
    file(WRITE "${dir}/src/${lib}/${t}.h" "#pragma once\n")
  endforeach()
  file(WRITE "${dir}/src/low/low_test.cpp" "")
  file(WRITE "${dir}/tools/tool.cpp" "")
  string(REPLACE "&" ";" spec "${spec}")
  foreach(entry ${spec})
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} path)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 body)
    file(WRITE "${dir}/src/${path}" "${body}")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${dir}" -B "${dir}/build" -G "${QM_GENERATOR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  qm_case_outcome("${name}" "${want}" "${rc}" "${err}" "the configure passed" "the configure failed")
  if(NOT failed)
    message(STATUS "${name}: as expected")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "include_check_test: some cases failed")
endif()
file(REMOVE_RECURSE "${QM_SCRATCH}")
