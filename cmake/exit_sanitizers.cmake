# Process exit with CPU work still queued (tests/exit/exit_main.cpp), with the
# CPU operations and everything under them built with AddressSanitizer (and
# UBSan) and, separately, with ThreadSanitizer; one ctest entry each. MLX is
# not instrumented: races with MLX's own frames are suppressed (tests/tsan).
if(ZQ_BUILD_TESTS AND NOT APPLE AND
   (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
  file(GLOB ZQ_EXIT_SOURCES CONFIGURE_DEPENDS core/*.cpp encode/*.cpp gpu/*.cpp)
  list(APPEND ZQ_EXIT_SOURCES ops/quantized_matmul.cpp ops/quantized_matmul_gpu.cpp
       ops/dequantize.cpp ops/kernel_access.cpp ops/strides.cpp tests/exit/exit_main.cpp)
  foreach(kind asan tsan)
    if(kind STREQUAL "asan")
      set(flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
      set(env "ASAN_OPTIONS=detect_leaks=0")
      set(defs "")
    else()
      set(flags -fsanitize=thread)
      # The decoders' processor-specific clones are picked by ifunc resolvers,
      # which run before ThreadSanitizer's runtime is up and crash under it.
      set(defs ZQ_NO_DECODER_CLONES)
      set(env "TSAN_OPTIONS=halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan/mlx.supp")
    endif()
    add_executable(zq_exit_${kind} ${ZQ_EXIT_SOURCES})
    target_include_directories(zq_exit_${kind} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(zq_exit_${kind} PRIVATE ${flags} -O1 -g)
    target_compile_definitions(zq_exit_${kind} PRIVATE ${defs})
    target_link_options(zq_exit_${kind} PRIVATE ${flags})
    target_link_libraries(zq_exit_${kind} PRIVATE mlx ${ZQ_SGEMM_ENGINE} ${CMAKE_DL_LIBS}
                          Threads::Threads)
    set_target_properties(zq_exit_${kind} PROPERTIES
      BUILD_RPATH "${MLX_LIB_DIR};${MLX_BUNDLED_LIBS}")
    add_test(NAME exit_${kind} COMMAND zq_exit_${kind})
    set_tests_properties(exit_${kind} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 900)
  endforeach()
endif()
