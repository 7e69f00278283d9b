# bm_module(<target> [SOURCES ...] [DEPS ...])
#   One static library per module. Headers are included from src/ as
#   "<module path>/<header>.h". A module without sources is an interface library.
function(bm_module target)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
endfunction()

# How long CTest lets one test case run before it kills it. A case waits for
# another thread or process with the tests' one patience (60 s,
# tests/support/wait_until.h), and a fault can run out several of those in a
# row (a wait that fails, then the teardown's wait for the worker, or two
# agent runs of a minute each, plus an agent's 5.5 s shutdown): the limit
# stays above such a chain, so that a fault ends the case with its own
# message rather than a kill. A sound case ends in seconds.
set(BM_TEST_TIMEOUT 300)

# bm_test(<target> LABEL <module> SOURCES ... [DEPS ...] [SERIAL])
#   A GoogleTest program whose cases are registered with CTest under the label
#   of the module they test, so `ctest -L <module>` runs them. SERIAL runs its
#   cases alone (for the few tests that measure real time).
function(bm_test target)
  cmake_parse_arguments(T "SERIAL" "LABEL" "SOURCES;DEPS" ${ARGN})
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    BM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    # Listing the cases runs the program: on a loaded machine a sanitized one
    # may take longer to start than the default 5 s.
    DISCOVERY_TIMEOUT 60
    # The MongoDB client library keeps counters in /dev/shm/mongoc-<pid> and
    # warns on stderr when a stale file of a reused pid is in the way; tests that
    # read a program's stderr must not see that.
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${BM_TEST_TIMEOUT} RUN_SERIAL ${serial} ENVIRONMENT MONGOC_DISABLE_SHM=1)
endfunction()
