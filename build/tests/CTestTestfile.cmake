# CMake generated Testfile for 
# Source directory: /work/main/tests
# Build directory: /work/main/build/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/build/tests/vantry_unit_tests[1]_include.cmake")
include("/work/main/build/tests/vantry_integration_tests[1]_include.cmake")
add_test([=[exported_symbols]=] "/work/main/tests/check_exports.sh" "/work/main/build/libvantryserver.so")
set_tests_properties([=[exported_symbols]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/main/tests/CMakeLists.txt;23;add_test;/work/main/tests/CMakeLists.txt;0;")
