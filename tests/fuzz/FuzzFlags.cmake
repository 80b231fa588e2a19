# The libFuzzer build: every library compiled for coverage-guided fuzzing with
# AddressSanitizer and UndefinedBehaviorSanitizer. Needs clang (CC=clang CXX=clang++).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ORVANE_FUZZ needs clang: configure with CC=clang CXX=clang++")
endif()
target_compile_options(orvane_options INTERFACE
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_link_options(orvane_options INTERFACE -fsanitize=address,undefined)
