# Helpers shared by every folder: one library per folder, tests beside it.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Asio and Beast are compiled once, in base/asio.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

# Sanitized builds carry line tables only (-g1): enough for every sanitizer report and
# backtrace to name files and lines, at a little over half the compile time of full -g, whose
# type and variable records for Asio's templates cost more than the code itself.
if(VOKRA_SANITIZE)
  add_compile_options(-O1 -g1 -fno-omit-frame-pointer
                      -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(VOKRA_FUZZ)
  add_compile_options(-g -O1 -fno-omit-frame-pointer
                      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# vokra_library(NAME SOURCES a.cc b.cc DEPS lib1 lib2)
function(vokra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# vokra_test(NAME SOURCES a_test.cc DEPS lib LABELS unit [NETNS])
# NETNS: the test runs in a network namespace of its own (scripts/netns-test), with VOKRA_BIN
# set; it is skipped where no namespace can be made, except under CI=true.
function(vokra_test name)
  cmake_parse_arguments(ARG "NETNS" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ARG_NETNS)
    add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/netns-test $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77
                         ENVIRONMENT "VOKRA_BIN=${CMAKE_BINARY_DIR}/bin")
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# vokra_script_test(NAME COMMAND ... LABELS e2e): a test that runs a script against built programs.
function(vokra_script_test name)
  cmake_parse_arguments(ARG "" "" "COMMAND;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}"
                       ENVIRONMENT "VOKRA_BIN=${CMAKE_BINARY_DIR}/bin")
endfunction()
