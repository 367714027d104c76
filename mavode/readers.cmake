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
