# Benchmarks built only on request: cmake --build <dir> --target zq_bench_decode
add_executable(zq_bench_decode EXCLUDE_FROM_ALL bench/bench_decode.cpp)
target_compile_options(zq_bench_decode PRIVATE -O3)
target_link_libraries(zq_bench_decode PRIVATE zorvane Threads::Threads)
set_target_properties(zq_bench_decode PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench"
  BUILD_RPATH "${ZQ_PKG_DIR};${MLX_LIB_DIR};${MLX_BUNDLED_LIBS}")
