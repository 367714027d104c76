# Start-up, playback engine and ADPCM decoder. mavode_core holds all of it without main(),
# so that tests and the fuzz target can drive fill_block without a sound device.
set(MAVODE_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(mavode_core STATIC
  ${MAVODE_DIR}/mavode.cpp
  ${MAVODE_DIR}/ADPCM.cpp)
target_link_libraries(mavode_core PUBLIC mavode_state win16)
if(TARGET mavode_readers)
  target_link_libraries(mavode_core PUBLIC mavode_readers)
else()
  target_sources(mavode_core PRIVATE ${MAVODE_DIR}/readers_fallback.cpp)
endif()

add_executable(mavode ${MAVODE_DIR}/mavode_main.cpp)
target_link_libraries(mavode PRIVATE win16_entry mavode_core)
# The help file lies beside the program.
add_custom_command(TARGET mavode POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${MAVODE_DIR}/mavode.hlp
          $<TARGET_FILE_DIR:mavode>/mavode.hlp)

# fill_block and the decoder without a device.
kit_test(mavode_engine_test
  SOURCES ${MAVODE_DIR}/tests/engine_test.cpp ${MAVODE_DIR}/tests/adpcm_test.cpp
  LIBS mavode_core)

# The program as users run it (child processes, whose devices run threads).
kit_test(mavode_startup_test SOURCES ${MAVODE_DIR}/tests/startup_test.cpp LABELS tsan)
add_dependencies(mavode_startup_test mavode)
kit_test(mavode_portaudio_test SOURCES ${MAVODE_DIR}/tests/portaudio_test.cpp LABELS tsan)
add_dependencies(mavode_portaudio_test mavode)

if(KIT_BENCH)
  add_executable(mavode_adpcm_bench ${MAVODE_DIR}/bench/adpcm_bench.cpp)
  target_link_libraries(mavode_adpcm_bench PRIVATE mavode_core)
endif()
