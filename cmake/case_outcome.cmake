# The verdict on one case of the scripts that test the build's own checks (include_check_test,
# thread_safety_test): a step that ran with status `rc` and error output `err`.
#
#   qm_case_outcome(name want rc err passed broke)
#       `want` is "ok" (the step must succeed) or a text its failure must contain; `passed` and
#       `broke` say in the message what it means that the step passed or failed. Sets `failed`
#       to 1 in the caller on a wrong outcome.
function(qm_case_outcome name want rc err passed broke)
  if(want STREQUAL "ok")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: ${broke}:\n${err}")
      set(failed 1 PARENT_SCOPE)
    endif()
    return()
  endif()
  string(FIND "${err}" "${want}" at)
  if(rc EQUAL 0)
    message(SEND_ERROR "${name}: ${passed}")
    set(failed 1 PARENT_SCOPE)
  elseif(at LESS 0)
    message(SEND_ERROR "${name}: the failure does not say \"${want}\":\n${err}")
    set(failed 1 PARENT_SCOPE)
  endif()
endfunction()
