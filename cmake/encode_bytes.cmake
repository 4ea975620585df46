# The CPU encoders built at -O0, at -O2 -march=native and at -O3 (the library builds some
# at -O3) must write identical bytes; one ctest entry encodes a fixed input with each build
# and compares.
if(ZQ_BUILD_TESTS)
  file(GLOB ZQ_ENC_SOURCES CONFIGURE_DEPENDS encode/enc_*.cpp core/codec.cpp core/iq_tables.cpp)
  foreach(variant O0 native O3)
    add_executable(zq_enc_bytes_${variant} tools/enc_bytes_driver.cpp ${ZQ_ENC_SOURCES})
    target_include_directories(zq_enc_bytes_${variant} PRIVATE ${CMAKE_SOURCE_DIR})
    # Headers only from MLX (its half types); no library.
    target_include_directories(zq_enc_bytes_${variant} PRIVATE
      $<TARGET_PROPERTY:mlx,INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_compile_options(zq_enc_bytes_O0 PRIVATE -O0)
  target_compile_options(zq_enc_bytes_native PRIVATE -O2 -march=native)
  target_compile_options(zq_enc_bytes_O3 PRIVATE -O3)
  add_test(NAME encode_bytes_O0_vs_native
    COMMAND sh -c "\"$1\" o0.bin && \"$2\" native.bin && cmp o0.bin native.bin && \"$3\" o3.bin && cmp o0.bin o3.bin" sh
            $<TARGET_FILE:zq_enc_bytes_O0> $<TARGET_FILE:zq_enc_bytes_native>
            $<TARGET_FILE:zq_enc_bytes_O3>
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(encode_bytes_O0_vs_native PROPERTIES TIMEOUT 120)
endif()
