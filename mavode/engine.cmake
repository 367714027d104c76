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
