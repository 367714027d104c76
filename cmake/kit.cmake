# The build's one shape: every folder declares its libraries, programs, tests and fuzz targets
# through these functions, so flags, output folders and labels are set in one place.

# Include paths keep the layers. A target sees its own folder's headers through the folder's
# private root, <build>/private/<folder>/ holding the link <folder> -> the source folder, and of
# any other folder only the public headers of the libraries it links: each library's
# <build>/include/<library>/ holds links to just those. Either way the spelling is the same
# ("earmodel/api.h"), and a folder that does not link a library does not see it at all.

# kit_add_folder(DIR): the top-level folder DIR, its targets (and its subfolders') given DIR's
# private root.
macro(kit_add_folder dir)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/private/${dir})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/private/${dir}/${dir} SYMBOLIC)
  # A subfolder starts from its parent's include directories, here nothing but this one root.
  set_property(DIRECTORY PROPERTY INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/private/${dir})
  add_subdirectory(${dir})
  set_property(DIRECTORY PROPERTY INCLUDE_DIRECTORIES "")
endmacro()

# kit_library(NAME SOURCES... [PUBLIC_HEADERS ...] [LIBS public...] [PRIVATE_LIBS ...] [PIC]):
# a static library. PUBLIC_HEADERS (paths in the current folder) are what other folders that
# link it may include; PIC builds it position-independent, for a shared object to take in.
function(kit_library name)
  cmake_parse_arguments(L "PIC" "" "SOURCES;PUBLIC_HEADERS;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES} ${L_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  if(L_PIC)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  set(wanted "")
  foreach(header ${L_PUBLIC_HEADERS})
    get_filename_component(source ${header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "kit_library(${name}): no public header ${header}")
    endif()
    file(RELATIVE_PATH spelling ${CMAKE_SOURCE_DIR} ${source})
    get_filename_component(folder ${root}/${spelling} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${source} ${root}/${spelling} SYMBOLIC)
    list(APPEND wanted ${root}/${spelling})
  endforeach()
  # A header taken off the list is no longer seen.
  file(GLOB_RECURSE present LIST_DIRECTORIES false ${root}/*)
  foreach(link ${present})
    if(NOT link IN_LIST wanted)
      file(REMOVE ${link})
    endif()
  endforeach()
  if(L_PUBLIC_HEADERS)
    target_include_directories(${name} INTERFACE ${root})
  endif()
endfunction()

# kit_program(NAME SOURCES... [LIBS ...]): a program in <build>/bin, installed with the others.
function(kit_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES} ${P_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# kit_test(NAME SOURCES... [LIBS ...] [LABELS ...] [TIMEOUT seconds]): a GoogleTest executable in
# <build>/tests, each of its tests registered with CTest under the given labels.
# Tests see KIT_BIN_DIR (where the programs are) and KIT_SOURCE_DIR (the repository).
function(kit_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KIT_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    KIT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# kit_fuzz(NAME SOURCES... [LIBS ...] CORPUS dirs... [SECONDS n] [ARGS libFuzzer flags...]):
# a body (LLVMFuzzerTestOneInput) and the folders of its seeds and regressions. In fuzz builds,
# a libFuzzer target in <build>/tests with a short bounded CTest run of it (label "fuzz") from
# the seed folders, and a run of every seed once (label "fuzz-replay", what the coverage report
# replays). New inputs go to a scratch folder in the build, so the committed corpora stay as
# they are; a crash's input lands there too. In every other build the same body is linked with
# testsupport/fuzz_replay.cpp into NAME_replay in <build>/tests, and a CTest run of it (label
# "replay") feeds it every file of the corpus folders once, under the build's sanitizers.
function(kit_fuzz name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS;CORPUS;ARGS" ${ARGN})
  set(sources ${F_SOURCES} ${F_UNPARSED_ARGUMENTS})
  if(NOT F_CORPUS)
    message(FATAL_ERROR "kit_fuzz(${name}): no CORPUS folders, so nothing would replay it")
  endif()
  if(NOT KIT_FUZZ)
    add_executable(${name}_replay ${sources} ${PROJECT_SOURCE_DIR}/testsupport/fuzz_replay.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    target_compile_definitions(${name}_replay PRIVATE KIT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES LABELS replay TIMEOUT 600)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_compile_definitions(${name} PRIVATE KIT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_work)
  file(MAKE_DIRECTORY ${work}/corpus)
  math(EXPR limit "${F_SECONDS} * 3 + 60")
  add_test(NAME ${name}
           COMMAND $<TARGET_FILE:${name}> -max_total_time=${F_SECONDS} -timeout=20 -rss_limit_mb=2048
                   ${F_ARGS} -artifact_prefix=${work}/ ${work}/corpus ${F_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
  add_test(NAME ${name}_seeds COMMAND $<TARGET_FILE:${name}> -runs=0 -rss_limit_mb=2048 ${F_ARGS} ${F_CORPUS})
  set_tests_properties(${name}_seeds PROPERTIES LABELS fuzz-replay TIMEOUT 600)
endfunction()

# kit_manpage(PROGRAM DOC... SUMMARY text [SECTION n]): the program's manual page, made by pandoc
# from its reference in docs/ (several documents one after the other), with the summary as its
# NAME line (what whatis and apropos find), built with everything and installed beside the
# programs' pages.
function(kit_manpage program)
  cmake_parse_arguments(M "" "SECTION;SUMMARY" "" ${ARGN})
  set(doc ${M_UNPARSED_ARGUMENTS})
  if(NOT M_SECTION)
    set(M_SECTION 1)
  endif()
  find_program(KIT_PANDOC pandoc REQUIRED)
  set(page ${CMAKE_BINARY_DIR}/man/man${M_SECTION}/${program}.${M_SECTION})
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man/man${M_SECTION}
    COMMAND ${KIT_PANDOC} --standalone --from=gfm --to=man
            --lua-filter=${PROJECT_SOURCE_DIR}/docs/man.lua
            --metadata=title:${program} "--metadata=summary:${M_SUMMARY}" --metadata=section:${M_SECTION}
            "--metadata=header:speechkit ${PROJECT_VERSION}" --metadata=footer:speechkit
            --output=${page} ${doc}
    DEPENDS ${doc} ${PROJECT_SOURCE_DIR}/docs/man.lua
    COMMENT "Manual page ${program}(${M_SECTION})")
  add_custom_target(man_${program} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${M_SECTION})
endfunction()

# kit_layer_probe(TARGET HEADER builds|refuses): a test (label "layers") that compiles one
# `#include "HEADER"` with TARGET's include settings (its folder's private root and the public
# headers of what it links) as a target of its own outside `all`, and passes only when that
# builds, or only when it fails for want of that very header. Nothing if TARGET is not
# configured.
function(kit_layer_probe target header expect)
  if(NOT TARGET ${target})
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${target}_${header}_${expect}" id)
  set(source ${CMAKE_BINARY_DIR}/layer_probes/${id}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n")
  add_library(layers_${id} OBJECT EXCLUDE_FROM_ALL ${source})
  target_include_directories(layers_${id} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  add_test(NAME layers_${id}
           COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DTARGET=layers_${id}
                   -DHEADER=${header} -DEXPECT=${expect} -P ${PROJECT_SOURCE_DIR}/cmake/layer_probe.cmake)
  # The probes build in this very tree: one at a time.
  set_tests_properties(layers_${id} PROPERTIES LABELS layers RESOURCE_LOCK kit_build_tree TIMEOUT 300)
endfunction()
