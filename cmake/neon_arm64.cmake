# On arm64 the integer dot kernels need the signed 8-bit dot-product
# instruction; it is assumed present at build time (no run-time test).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set_source_files_properties(${CMAKE_SOURCE_DIR}/core/zq_neon.cpp PROPERTIES
    COMPILE_OPTIONS "-march=armv8.2-a+dotprod")
endif()
