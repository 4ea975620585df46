# The worker pool and its tests built with ThreadSanitizer, run as one ctest entry.
if(ZQ_BUILD_TESTS AND (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
  add_executable(zq_pool_tsan core/zq_parallel.cpp core/zq_fork.cpp tests/cpp/test_parallel.cpp)
  target_include_directories(zq_pool_tsan PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(zq_pool_tsan PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(zq_pool_tsan PRIVATE -fsanitize=thread)
  target_link_libraries(zq_pool_tsan PRIVATE GTest::gtest_main Threads::Threads)
  add_test(NAME pool_tsan COMMAND zq_pool_tsan)
  set_tests_properties(pool_tsan PROPERTIES
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1" TIMEOUT 120)
endif()
