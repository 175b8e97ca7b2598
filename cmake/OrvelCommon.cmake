# Compiler flags, sanitizers and the test helper shared by every target.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

set(ORVEL_SANITIZE "" CACHE STRING "Comma-separated sanitizers: address,undefined or thread")
if(ORVEL_SANITIZE)
  add_compile_options(-fsanitize=${ORVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${ORVEL_SANITIZE})
endif()

# orvel_add_test(NAME <area> SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK ...])
# One GoogleTest executable per area; each test case becomes a CTest test so that ctest can run
# them in parallel. Every test gets its own shm prefix and runtime folder through the
# environment set by the test fixtures (tests/common).
function(orvel_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  set(exe test_${T_NAME})
  add_executable(${exe} ${T_SOURCES})
  target_link_libraries(${exe} PRIVATE ${T_LIBS} orvel_test_common GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  include(GoogleTest)
  set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "TZ=UTC;LC_ALL=C.UTF-8")
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
