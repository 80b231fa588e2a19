# The libFuzzer targets are built inside the sanitizer build (ORVANE_SANITIZE)
# and link its libraries; tests/fuzz/CMakeLists.txt marks the libraries they
# reach, which cmake/Orvane.cmake then compiles with the fuzzer's coverage.
# Needs clang (CC=clang CXX=clang++).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ORVANE_FUZZ needs clang: configure with CC=clang CXX=clang++")
endif()
if(NOT ORVANE_SANITIZE)
  message(FATAL_ERROR "ORVANE_FUZZ needs ORVANE_SANITIZE=ON: the fuzz targets link the sanitizer build's libraries")
endif()
