# An LD_PRELOAD library that fails one chosen allocation made by the library's
# code (tests/failalloc), loaded by the Python tests of failed evaluations.
if(ZQ_BUILD_TESTS AND NOT APPLE)
  add_library(zq_failalloc SHARED tests/failalloc/failalloc.c)
  set_target_properties(zq_failalloc PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/testshim")
endif()
