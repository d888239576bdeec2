# What the package tests' cmake -P drivers share. Set DRIVER_NAME (the test's name) and WORK_DIR
# (its work folder, kept when it fails) before calling them.

# Stops unless every variable named was given with -D.
function(require_definitions)
  foreach(required IN LISTS ARGN)
    if("${${required}}" STREQUAL "")
      message(FATAL_ERROR "${DRIVER_NAME}: -D${required}=... is required")
    endif()
  endforeach()
endfunction()

# A folder for temporary work: $TMPDIR, or /tmp.
function(temp_root variable)
  set(root "$ENV{TMPDIR}")
  if(NOT root)
    set(root /tmp)
  endif()
  set(${variable} ${root} PARENT_SCOPE)
endfunction()

# fail(<message>): one quoted argument, so that semicolons in captured output survive.
function(fail text)
  message(FATAL_ERROR "${DRIVER_NAME} FAILED: ${text}\n(work folder kept: ${WORK_DIR})")
endfunction()

# run_step(<what> <command>...): runs the command, stops with its output if it fails; sets
# STEP_OUTPUT to what it printed.
function(run_step what)
  message(STATUS "${what}")
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 240)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    fail("${what}: exit ${result}\n  command: ${command}\n${output}")
  endif()
  set(STEP_OUTPUT "${output}" PARENT_SCOPE)
endfunction()
