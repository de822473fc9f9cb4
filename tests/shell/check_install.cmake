# Installs the build into a scratch prefix and checks that the executables,
# the desktop entry and the icons are where desktops look for them.
set(prefix "${BUILD_DIR}/install-check")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(expected bin/tallowmere bin/tallowmere-call libexec/tallowmere/tallowmere-call-worker libexec/tallowmere/tallowmere-call-net-worker libexec/tallowmere/tallowmere-app libexec/tallowmere/review-runtime/bin/tallowmere-review-runtime share/applications/dev.tallowmere.desktop.desktop)
foreach(size 16 24 32 48 64 128 256)
  list(APPEND expected share/icons/hicolor/${size}x${size}/apps/dev.tallowmere.desktop.png)
endforeach()
foreach(f ${expected})
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ "${prefix}/share/applications/dev.tallowmere.desktop.desktop" entry)
foreach(line "Exec=tallowmere" "Icon=dev.tallowmere.desktop" "Name=Tallowmere")
  string(FIND "${entry}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "desktop entry lacks ${line}")
  endif()
endforeach()
# The installed tallowmere-call finds its worker and answers.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=CLAUDE_CONFIG_DIR --unset=CODEX_HOME
                        HOME=${prefix} TALLOWMERE_TEST_HOME=${prefix} TALLOWMERE_DATA_DIR=${prefix}/data
                        "${prefix}/bin/tallowmere-call" cancel_search "{}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "{\"ok\":true,\"value\":null}\n")
  message(FATAL_ERROR "installed tallowmere-call: ${rc} ${out} ${err}")
endif()
# The price commands go to the worker with the network client beside it.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=CLAUDE_CONFIG_DIR --unset=CODEX_HOME
                        HOME=${prefix} TALLOWMERE_TEST_HOME=${prefix} TALLOWMERE_DATA_DIR=${prefix}/data
                        TALLOWMERE_PRICING_PRIMARY_BASE=http://127.0.0.1:1
                        TALLOWMERE_PRICING_SECONDARY_BASE=http://127.0.0.1:1
                        "${prefix}/bin/tallowmere-call" pricing_status "{}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^{\"ok\":true,\"value\":{\"loaded\":false,")
  message(FATAL_ERROR "installed tallowmere-call pricing_status: ${rc} ${out} ${err}")
endif()
# The installed tallowmere-call launches the review runtime of the installation
# (libexec/tallowmere/review-runtime/bin), on a port of its own: a port taken
# by something else is tried again with another.
foreach(attempt 1 2 3 4 5)
  string(RANDOM LENGTH 4 ALPHABET 0123456789 n)
  math(EXPR port "40000 + ${n}")
  file(REMOVE_RECURSE "${prefix}/data")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=CLAUDE_CONFIG_DIR --unset=CODEX_HOME
                          --unset=DBUS_SESSION_BUS_ADDRESS --unset=XDG_RUNTIME_DIR
                          HOME=${prefix} TALLOWMERE_TEST_HOME=${prefix} TALLOWMERE_DATA_DIR=${prefix}/data
                          TALLOWMERE_API_PORT=${port}
                          "${prefix}/bin/tallowmere-call" get_review_model_config "{}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(out MATCHES "^{\"ok\":true")
    break()
  endif()
endforeach()
set(log "")
if(EXISTS "${prefix}/data/evidence/desktop-diagnostics.log")
  file(READ "${prefix}/data/evidence/desktop-diagnostics.log" log)
endif()
if(NOT rc EQUAL 0 OR NOT out MATCHES "^{\"ok\":true,\"value\":{" OR NOT log MATCHES " DESKTOP_RUNTIME_LAUNCH\n"
   OR NOT log MATCHES " DESKTOP_RUNTIME_READY\n")
  message(FATAL_ERROR "installed tallowmere-call get_review_model_config: ${rc} ${out} ${err} ${log}")
endif()
# Without its worker beside it or in the installation, it says so and fails.
file(COPY "${prefix}/bin/tallowmere-call" DESTINATION "${prefix}/alone/bin")
execute_process(COMMAND "${prefix}/alone/bin/tallowmere-call" cancel_search "{}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 127 OR NOT out STREQUAL "" OR NOT err MATCHES "cannot start tallowmere-call-worker")
  message(FATAL_ERROR "lone tallowmere-call: ${rc} ${out} ${err}")
endif()
# So does the program's launcher without the program.
file(COPY "${prefix}/bin/tallowmere" DESTINATION "${prefix}/alone/bin")
execute_process(COMMAND "${prefix}/alone/bin/tallowmere" --browser
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 127 OR NOT out STREQUAL "" OR NOT err MATCHES "^tallowmere: cannot start tallowmere-app")
  message(FATAL_ERROR "lone tallowmere: ${rc} ${out} ${err}")
endif()
file(REMOVE_RECURSE "${prefix}")
