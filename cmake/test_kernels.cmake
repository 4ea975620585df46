# A kernel library of test kernels for the host GPU backend's own tests:
# build/<dir>/testkernels/seamtest.metallib, loaded by name and directory.
file(GLOB ZQ_TEST_KERNEL_SOURCES CONFIGURE_DEPENDS tests/hostkernels/*.cpp)
if(ZQ_BUILD_TESTS AND ZQ_TEST_KERNEL_SOURCES AND NOT APPLE)
  add_library(zq_test_kernels MODULE ${ZQ_TEST_KERNEL_SOURCES} hostkernels/registry.cpp)
  target_link_libraries(zq_test_kernels PRIVATE zorvane)
  set_target_properties(zq_test_kernels PROPERTIES
    PREFIX "" OUTPUT_NAME "seamtest" SUFFIX ".metallib"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/testkernels"
    BUILD_RPATH "${ZQ_PKG_DIR};${MLX_LIB_DIR};${MLX_BUNDLED_LIBS}")
  target_compile_definitions(zorvane_tests PRIVATE
    ZQ_TEST_KERNEL_DIR="${CMAKE_BINARY_DIR}/testkernels")
  add_dependencies(zorvane_tests zq_test_kernels)
  if(TARGET zorvane_kernels)
    add_dependencies(zorvane_tests zorvane_kernels)
  endif()
endif()
