// The one unit of orvane_test_pch (tests/CMakeLists.txt): the target exists for
// the precompiled header that every test program reuses, and CMake makes a
// header only for the languages of a target's sources.
