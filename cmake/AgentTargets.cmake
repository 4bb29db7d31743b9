# One library per folder: every *.cc of the folder except tests, benchmarks and main.
# Tests beside the code (*_test.cc) form one test program per folder, labelled with the
# folder's path so that `ctest -L pkg/config` runs one package.

function(agent_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  add_library(${name} STATIC ${srcs} ${ARG_EXTRA_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# OPENSSL_ON_RPC_THREADS: the tests use OpenSSL on the RPC library's threads, whose per-thread
# OpenSSL state can still be alive at exit; the leak check then ignores OpenSSL's allocations.
set(AGENT_LSAN_OPENSSL_SUPPRESSIONS ${PROJECT_SOURCE_DIR}/test/lsan-openssl-thread-state.txt)

function(agent_tests label)
  cmake_parse_arguments(ARG "OPENSSL_ON_RPC_THREADS" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT tests)
    return()
  endif()
  string(REPLACE "/" "_" exe "${label}_test")
  add_executable(${exe} ${tests})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  set(properties LABELS "${label}" TIMEOUT 300)
  if(ARG_OPENSSL_ON_RPC_THREADS)
    list(APPEND properties ENVIRONMENT "LSAN_OPTIONS=suppressions=${AGENT_LSAN_OPENSSL_SUPPRESSIONS}")
  endif()
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${label}/"
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${properties})
endfunction()
