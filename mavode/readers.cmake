# Format readers: one module per format, tried in the fixed recognition order by start-up.
add_library(mavode_readers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/WAVE.cpp
  ${CMAKE_CURRENT_LIST_DIR}/8SVX.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AU.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VOC.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SNDT.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SNDR.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MOD.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IEEE.cpp)
target_link_libraries(mavode_readers PUBLIC mavode_state)

kit_test(mavode_readers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/readers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/ieee_test.cpp
  LIBS mavode_readers)

# Start-up's recognition (and, with the engine, the fills) without a window or a device:
# the shared ground of the fuzz target, the corpus replay, end-to-end checks and benchmark.
add_library(mavode_recognise STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/recognise.cpp)
target_link_libraries(mavode_recognise PUBLIC mavode_readers)

set(MAVODE_READERS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(MAVODE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR}/fuzz)
set(MAVODE_CAN_FUZZ OFF)
if(KIT_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(MAVODE_CAN_FUZZ ON)
  # Coverage feedback for the code under test.
  target_compile_options(mavode_readers PRIVATE -fsanitize=fuzzer-no-link)
  target_compile_options(mavode_recognise PRIVATE -fsanitize=fuzzer-no-link)
endif()

# The fuzz target's body over recognition alone, or over the whole pipeline once the engine
# library exists (its targets are defined after this file).
function(mavode_readers_pipeline)
  set(pipeline mavode_recognise)
  set(defs "")
  if(TARGET mavode_core)
    add_library(mavode_playthrough STATIC ${MAVODE_READERS_DIR}/tests/play.cpp)
    target_link_libraries(mavode_playthrough PUBLIC mavode_recognise mavode_core)
    set(pipeline mavode_playthrough)
    set(defs MAVODE_FUZZ_ENGINE=1)
    # The program itself on files of every format, through the wav: sink.
    kit_test(mavode_formats_e2e_test
      SOURCES ${MAVODE_READERS_DIR}/tests/formats_e2e_test.cpp)
    add_dependencies(mavode_formats_e2e_test mavode)
    if(KIT_BENCH)
      add_executable(mavode_formats_bench ${MAVODE_READERS_DIR}/bench/formats_bench.cpp)
      target_link_libraries(mavode_formats_bench PRIVATE mavode_playthrough)
    endif()
    if(MAVODE_CAN_FUZZ)
      target_compile_options(mavode_playthrough PRIVATE -fsanitize=fuzzer-no-link)
      target_compile_options(mavode_core PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  endif()

  # Every file of the corpus and the regressions, once, under whatever sanitizers the
  # build uses.
  add_executable(mavode_formats_replay ${MAVODE_FUZZ_DIR}/fuzz_formats.cpp ${MAVODE_FUZZ_DIR}/replay_main.cpp)
  target_link_libraries(mavode_formats_replay PRIVATE ${pipeline})
  target_compile_definitions(mavode_formats_replay PRIVATE ${defs})
  add_test(NAME mavode_formats_replay
           COMMAND mavode_formats_replay ${MAVODE_FUZZ_DIR}/corpus ${MAVODE_FUZZ_DIR}/regressions)

  if(MAVODE_CAN_FUZZ)
    add_executable(mavode_formats_fuzz ${MAVODE_FUZZ_DIR}/fuzz_formats.cpp)
    target_link_libraries(mavode_formats_fuzz PRIVATE ${pipeline})
    target_compile_definitions(mavode_formats_fuzz PRIVATE ${defs})
    target_compile_options(mavode_formats_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(mavode_formats_fuzz PRIVATE -fsanitize=fuzzer)
    # A short bounded run from the seed corpus; new inputs go to a scratch folder so that
    # the committed corpus stays as it is.
    set(work ${CMAKE_CURRENT_BINARY_DIR}/formats_fuzz_work)
    add_test(NAME mavode_formats_fuzz
             COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                     $<TARGET_FILE:mavode_formats_fuzz> -max_total_time=60 -timeout=10 -rss_limit_mb=2048
                     -dict=${MAVODE_FUZZ_DIR}/formats.dict -artifact_prefix=${work}/
                     ${work}/corpus ${MAVODE_FUZZ_DIR}/corpus ${MAVODE_FUZZ_DIR}/regressions)
    set_tests_properties(mavode_formats_fuzz PROPERTIES LABELS fuzz TIMEOUT 300)
    file(MAKE_DIRECTORY ${work}/corpus)
  endif()
endfunction()
cmake_language(DEFER CALL mavode_readers_pipeline)
