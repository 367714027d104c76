# Run by a kit_layer_probe test: builds the probe target TARGET in the build BUILD and checks the
# outcome against EXPECT. "refuses" passes only when the compiler could not find HEADER, so a
# probe broken in any other way fails.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${TARGET}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "builds")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${HEADER} should be seen from here, but the probe did not build:\n${out}")
  endif()
  message(STATUS "${HEADER} is seen")
elseif(EXPECT STREQUAL "refuses")
  if(status EQUAL 0)
    message(FATAL_ERROR "${HEADER} should not be seen from here, but the probe built:\n${out}")
  endif()
  # GCC: "HEADER: No such file or directory"; clang: "'HEADER' file not found".
  string(FIND "${out}" "${HEADER}: No such file or directory" gcc_says)
  string(FIND "${out}" "'${HEADER}' file not found" clang_says)
  if(gcc_says EQUAL -1 AND clang_says EQUAL -1)
    message(FATAL_ERROR "the probe failed, but not for want of ${HEADER}:\n${out}")
  endif()
  message(STATUS "${HEADER} is refused")
else()
  message(FATAL_ERROR "EXPECT is builds or refuses, not '${EXPECT}'")
endif()
