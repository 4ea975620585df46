# Shared events, event operations and staging buffers with their tests, built
# with ThreadSanitizer and run as one ctest entry. The host backend and a copy of
# the test kernel library are instrumented too, so the stream thread's
# dispatches and the host's waits are both seen.
if(ZQ_BUILD_TESTS AND NOT APPLE AND
   (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
  set(ZQ_TSAN_FLAGS -fsanitize=thread -O1 -g)

  add_library(zq_events_tsan_kernels MODULE tests/hostkernels/seam_kernels.cpp
              hostkernels/registry.cpp)
  target_include_directories(zq_events_tsan_kernels PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(zq_events_tsan_kernels PRIVATE ${ZQ_TSAN_FLAGS})
  target_link_options(zq_events_tsan_kernels PRIVATE -fsanitize=thread)
  target_link_libraries(zq_events_tsan_kernels PRIVATE mlx)
  set_target_properties(zq_events_tsan_kernels PROPERTIES
    PREFIX "" OUTPUT_NAME "seamtest" SUFFIX ".metallib"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tsan_kernels")

  add_executable(zq_events_tsan io/zorq_event.cpp gpu/host_backend.cpp gpu/zq_nocopy.cpp core/zq_fork.cpp
                 tests/cpp/test_zorq_event.cpp)
  target_include_directories(zq_events_tsan PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(zq_events_tsan PRIVATE ${ZQ_TSAN_FLAGS})
  target_link_options(zq_events_tsan PRIVATE -fsanitize=thread)
  target_compile_definitions(zq_events_tsan PRIVATE
    ZQ_TEST_KERNEL_DIR="${CMAKE_BINARY_DIR}/tsan_kernels")
  target_link_libraries(zq_events_tsan PRIVATE mlx GTest::gtest_main Threads::Threads
                        ${CMAKE_DL_LIBS})
  set_target_properties(zq_events_tsan PROPERTIES
    BUILD_RPATH "${MLX_LIB_DIR};${MLX_BUNDLED_LIBS}")
  add_dependencies(zq_events_tsan zq_events_tsan_kernels)
  add_test(NAME events_tsan COMMAND zq_events_tsan)
  set_tests_properties(events_tsan PROPERTIES
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan/mlx.supp"
    TIMEOUT 120)
endif()
