# The block decoders and their tests built with AddressSanitizer and UBSan, run as one ctest entry.
if(ZQ_BUILD_TESTS AND (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
  add_executable(zq_dequant_asan
    core/codec.cpp core/dequant_legacy.cpp core/dequant_kquant.cpp core/dequant_iq.cpp
    core/iq_tables.cpp core/dequant_dispatch.cpp tests/cpp/test_dequant.cpp)
  target_include_directories(zq_dequant_asan PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(zq_dequant_asan PRIVATE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g)
  target_link_options(zq_dequant_asan PRIVATE -fsanitize=address,undefined)
  # mlx for the half-type headers only.
  target_link_libraries(zq_dequant_asan PRIVATE mlx GTest::gtest_main)
  set_target_properties(zq_dequant_asan PROPERTIES BUILD_RPATH "${MLX_LIB_DIR};${MLX_BUNDLED_LIBS}")
  add_test(NAME dequant_asan COMMAND zq_dequant_asan)
  set_tests_properties(dequant_asan PROPERTIES TIMEOUT 300)
endif()
