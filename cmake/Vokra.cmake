# Helpers shared by every folder: one library per folder, tests beside it.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Asio and Beast are compiled once, in base/asio.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

# LLVM's linker links a sanitized test program in a third of the time of the default one.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VOKRA_HAVE_LLD)
if(VOKRA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Sanitized builds carry line tables only (-g1): enough for every sanitizer report and
# backtrace to name files and lines, at a little over half the compile time of full -g, whose
# type and variable records for Asio's templates cost more than the code itself. They are
# optimised with -Og: it keeps variables in registers as -O1 does, so the tests run as fast,
# and skips the passes that made -O1 compile the coroutine code a third slower.
set(VOKRA_SANITIZE_OPT -Og CACHE STRING "Optimisation level of the sanitized build")
# Five of the undefined-behaviour checks are left out: they instrument nearly every load and
# member call of the coroutine code, and cost two fifths of the sanitized build's compile time,
# while AddressSanitizer already stops at what most of them catch (a null or freed object's use,
# an access past an object's end); misaligned loads do no harm on the x86-64 processors
# this runs on, and pointer arithmetic that wraps is caught as the bad access it leads to.
set(VOKRA_UBSAN_SKIP "vptr,null,alignment,object-size,pointer-overflow"
    CACHE STRING "Undefined-behaviour checks left out of the sanitized build (empty: none)")
if(VOKRA_SANITIZE)
  add_compile_options(${VOKRA_SANITIZE_OPT} -g1 -fno-omit-frame-pointer
                      -fsanitize=address,undefined -fno-sanitize-recover=all)
  if(VOKRA_UBSAN_SKIP)
    add_compile_options(-fno-sanitize=${VOKRA_UBSAN_SKIP})
  endif()
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Line tables are all a fuzzer's crash report needs, as for the sanitized build.
if(VOKRA_FUZZ)
  add_compile_options(-gline-tables-only -O1 -fno-omit-frame-pointer
                      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# Long tests start first: a fresh build tree has no timings of earlier runs, and a minute-long
# test started last would leave the other processors idle until it ends.
# A test labelled "waits" spends nearly all its time on timers and peers' time-outs (an expiry,
# a keep-alive, a back-off), using a tenth of a processor or less. Every other test holds one
# slot of the "cpus" resource that scripts/test gives CTest, one per processor, while waiting
# tests run beside them outside that count: on a small machine they would otherwise hold the
# processors idle for minutes.
function(vokra_test_cost name labels)
  if("slow" IN_LIST labels)
    set_tests_properties(${name} PROPERTIES COST 1000)
  elseif("e2e" IN_LIST labels)
    set_tests_properties(${name} PROPERTIES COST 100)
  endif()
  if(NOT "waits" IN_LIST labels)
    set_tests_properties(${name} PROPERTIES RESOURCE_GROUPS "cpus:1")
  endif()
endfunction()

# vokra_library(NAME SOURCES a.cc b.cc DEPS lib1 lib2)
function(vokra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vokra_test(NAME SOURCES a_test.cc DEPS lib LABELS unit [NETNS | NATLAB])
# A CTest entry NAME for the tests that SOURCES define. The tests of one folder are linked into
# one program, <folder>_tests (core/client/session: core_client_session_tests), so that they
# share one link and, in the batched build, one compilation of what their files have in common;
# each entry runs that program with a filter naming the suites of its own sources, as many
# processes as there were programs before. Suites are read from the sources' TEST, TEST_F and
# TEST_P lines; a suite claimed by two entries stops the configuration, and the program fails
# its build when it holds a test that no entry runs.
# NETNS: the test runs in a network namespace of its own (scripts/netns-test), with VOKRA_BIN
# set; it is skipped where no namespace can be made, except under CI=true.
# NATLAB: the test runs on the small internet of scripts/nat-lab (site A behind a cone NAT, site
# B behind a symmetric one), with VOKRA_BIN set; skipped and failed as NETNS is.
function(vokra_test name)
  cmake_parse_arguments(ARG "NETNS;NATLAB;DISPLAY" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" program "${folder}_tests")
  if(NOT TARGET ${program})
    add_executable(${program})
    target_link_libraries(${program} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # A deferred call reads its arguments when it runs, so the name is written into it now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL vokra_check_claimed [[${program}]])")
  endif()
  target_sources(${program} PRIVATE ${ARG_SOURCES})
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})

  get_property(claimed GLOBAL PROPERTY VOKRA_SUITES_${program})
  set(patterns "")
  foreach(source ${ARG_SOURCES})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${source} lines REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]+,")
    foreach(line ${lines})
      string(REGEX MATCH "^TEST(_F|_P)?\\(([A-Za-z0-9_]+)," match "${line}")
      if(CMAKE_MATCH_1 STREQUAL "_P")
        set(pattern "*/${CMAKE_MATCH_2}.*")
      else()
        set(pattern "${CMAKE_MATCH_2}.*")
      endif()
      if(pattern IN_LIST patterns)
        continue()
      endif()
      if(pattern IN_LIST claimed)
        message(FATAL_ERROR "${source}: suite ${CMAKE_MATCH_2} already belongs to another test of ${program}")
      endif()
      list(APPEND patterns ${pattern})
    endforeach()
  endforeach()
  if(NOT patterns)
    message(FATAL_ERROR "${name}: no TEST, TEST_F or TEST_P line in ${ARG_SOURCES}")
  endif()
  set_property(GLOBAL APPEND PROPERTY VOKRA_SUITES_${program} ${patterns})
  list(JOIN patterns ":" filter)

  if(ARG_NETNS)
    add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/netns-test
             $<TARGET_FILE:${program}> --gtest_filter=${filter})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77
                         ENVIRONMENT "VOKRA_BIN=${CMAKE_BINARY_DIR}/bin")
  elseif(ARG_DISPLAY)
    # A private X server, window manager and session bus, in a network namespace of its own.
    add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/netns-run bash
             ${PROJECT_SOURCE_DIR}/scripts/with-display --dbus -- $<TARGET_FILE:${program}>
             --gtest_filter=${filter})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
                         "WEBKIT_DISABLE_COMPOSITING_MODE=1;ASAN_OPTIONS=detect_leaks=0")
  elseif(ARG_NATLAB)
    add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/nat-lab --a cone --b symmetric
             $<TARGET_FILE:${program}> --gtest_filter=${filter})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77
                         ENVIRONMENT "VOKRA_BIN=${CMAKE_BINARY_DIR}/bin")
  else()
    add_test(NAME ${name} COMMAND ${program} --gtest_filter=${filter})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  vokra_test_cost(${name} "${ARG_LABELS}")
endfunction()

# Run at the end of the folder that made PROGRAM: after each build, the program must hold no
# test outside the suites its entries claimed, or that test would never run.
function(vokra_check_claimed program)
  get_property(claimed GLOBAL PROPERTY VOKRA_SUITES_${program})
  list(JOIN claimed ":" filter)
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DFILTER=${filter}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_claimed.cmake
    VERBATIM)
endfunction()

# vokra_script_test(NAME COMMAND ... LABELS e2e): a test that runs a script against built programs.
function(vokra_script_test name)
  cmake_parse_arguments(ARG "" "" "COMMAND;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}"
                       ENVIRONMENT "VOKRA_BIN=${CMAKE_BINARY_DIR}/bin")
  vokra_test_cost(${name} "${ARG_LABELS}")
endfunction()
