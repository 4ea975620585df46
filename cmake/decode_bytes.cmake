# The block decoders built without and with their instruction-set forms must
# write identical values; one ctest entry decodes fixed bytes with both builds
# and compares.
if(ZQ_BUILD_TESTS)
  set(ZQ_DEC_SOURCES core/codec.cpp core/iq_tables.cpp core/dequant_legacy.cpp core/dequant_kquant.cpp
      core/dequant_iq.cpp core/dequant_dispatch.cpp)
  foreach(variant baseline forms)
    add_executable(zq_dec_bytes_${variant} tools/dec_bytes_driver.cpp ${ZQ_DEC_SOURCES})
    target_include_directories(zq_dec_bytes_${variant} PRIVATE ${CMAKE_SOURCE_DIR}
      $<TARGET_PROPERTY:mlx,INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_compile_definitions(zq_dec_bytes_baseline PRIVATE ZQ_NO_DECODER_CLONES)
  add_test(NAME decode_bytes_baseline_vs_forms
    COMMAND sh -c "\"$1\" dec_base.bin && \"$2\" dec_forms.bin && cmp dec_base.bin dec_forms.bin" sh
            $<TARGET_FILE:zq_dec_bytes_baseline> $<TARGET_FILE:zq_dec_bytes_forms>
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(decode_bytes_baseline_vs_forms PROPERTIES TIMEOUT 120)
endif()
