# Compiler flags, sanitizers and the test helper shared by every target.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

set(ORVEL_SANITIZE "" CACHE STRING "Comma-separated sanitizers: address,undefined or thread")
# How many times longer tests and the demo wait for another process to become ready: a sanitizer
# build runs several times slower. The product's own limits are not scaled.
set(ORVEL_TEST_WAIT_SCALE 1)
if(ORVEL_SANITIZE)
  set(ORVEL_TEST_WAIT_SCALE 4)
endif()
if(ORVEL_SANITIZE)
  add_compile_options(-fsanitize=${ORVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${ORVEL_SANITIZE})
endif()

# orvel_add_test(NAME <area> SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK name] [RUN_SERIAL]
#                 [TIMEOUT s] [LAUNCHER command...])
# One GoogleTest executable per area; each test case becomes a CTest test so that ctest can run
# them in parallel. The shared test main gives every test process its own shm prefix and folders.
# RESOURCE_LOCK keeps tests that share a fixed resource (the service's TCP port) apart; RUN_SERIAL
# runs each test alone (tests that end processes by name). LAUNCHER runs the executable through a
# command, for listing and for every test. SLOW_TESTS (a prefix of test names, "Suite." say)
# picks the tests of the area's executable that are long: they get the labels slow and process
# instead of the area's, run alone, and have SLOW_TIMEOUT seconds.
set(ORVEL_TEST_PROPERTIES_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/test_properties.cmake.in)
function(orvel_add_test)
  cmake_parse_arguments(T "RUN_SERIAL" "NAME;TIMEOUT;RESOURCE_LOCK;SLOW_TESTS;SLOW_TIMEOUT"
                        "SOURCES;LIBS;LABELS;LAUNCHER"
                        ${ARGN})
  set(exe test_${T_NAME})
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${T_LIBS} orvel_test_common GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${ORVEL_TEST_WAIT_SCALE}")
  if(T_SLOW_TIMEOUT)
    math(EXPR T_SLOW_TIMEOUT "${T_SLOW_TIMEOUT} * ${ORVEL_TEST_WAIT_SCALE}")
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(T_LAUNCHER)
    set_property(TARGET ${exe} PROPERTY CROSSCOMPILING_EMULATOR ${T_LAUNCHER})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})

  set(TP_EXE ${exe})
  set(TP_TESTS_FILE "${CMAKE_CURRENT_BINARY_DIR}/${exe}[1]_tests.cmake")
  set(TP_LABELS "${T_LABELS}")
  set(TP_ENVIRONMENT "TZ=UTC;LC_ALL=C.UTF-8")
  if(ORVEL_SANITIZE MATCHES "thread")
    string(APPEND TP_ENVIRONMENT ";TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
  if(ORVEL_SANITIZE MATCHES "address")
    string(APPEND TP_ENVIRONMENT ";LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  endif()
  set(TP_EXTRA "")
  if(T_RESOURCE_LOCK)
    string(APPEND TP_EXTRA "RESOURCE_LOCK \"${T_RESOURCE_LOCK}\" ")
  endif()
  if(T_RUN_SERIAL)
    string(APPEND TP_EXTRA "RUN_SERIAL TRUE")
  endif()
  set(TP_SLOW_TESTS "${T_SLOW_TESTS}")
  set(TP_SLOW_TIMEOUT "${T_SLOW_TIMEOUT}")
  if(T_SLOW_TESTS AND NOT T_SLOW_TIMEOUT)
    set(TP_SLOW_TIMEOUT ${T_TIMEOUT})
  endif()
  configure_file(${ORVEL_TEST_PROPERTIES_TEMPLATE} ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake)
endfunction()

# orvel_add_test_program(<target> <source>...)
# A program that only tests start (a second process on the bus, a share or the service). It
# lands in <build>/tests/bin, apart from the user's programs in <build>/bin, finds the libraries
# of <build>/lib through its run path, and is never installed. Tests find it through
# orvel::test::TestProgram().
set(ORVEL_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/tests/bin)
function(orvel_add_test_program target)
  add_executable(${target} ${ARGN})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ORVEL_TEST_BIN_DIR}
    BUILD_RPATH "\$ORIGIN/../../lib")
  target_link_libraries(${target} PRIVATE orvel_platform)
  # A copy that an older build tree put into bin/ goes, so that bin/ holds the user's programs only.
  file(REMOVE ${CMAKE_BINARY_DIR}/bin/${target})
endfunction()

# orvel_include_root(<target> <PUBLIC|INTERFACE> <name> <path> [<name> <path>]...)
# The one include rule of the project: a header is included by its path from the source root of
# the library that owns it ("platform/clock.h", "protocol/bus_records.h", "hid/hid_report.h",
# "orvelhmd_log.h" for a header at orvel_system/src/, "service/radio/radio_frame.h"). Each target
# gets an include folder of its own in the build tree, ${ORVEL_INCLUDE_ROOTS}/<target>, holding
# one symbolic link per <name> (a folder or a header, possibly with a leading path such as
# "service/radio") to <path> (relative to the calling CMakeLists.txt). A target thus sees the
# headers of the targets it links and no others: no target puts the repository root, or a folder
# that holds other targets' sources, on the include path.
set(ORVEL_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include)
function(orvel_include_root target scope)
  set(root ${ORVEL_INCLUDE_ROOTS}/${target})
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "orvel_include_root(${target}): give <name> <path> pairs")
  endif()
  while(pairs)
    list(POP_FRONT pairs name path)
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
               OUTPUT_VARIABLE source)
    string(REGEX REPLACE "(.)/$" "\\1" source "${source}")
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "orvel_include_root(${target}): ${source} does not exist")
    endif()
    set(link ${root}/${name})
    cmake_path(GET link PARENT_PATH parent)
    file(MAKE_DIRECTORY ${parent})
    file(REMOVE ${link})
    file(CREATE_LINK ${source} ${link} SYMBOLIC)
  endwhile()
  target_include_directories(${target} ${scope} ${root})
endfunction()
