// The one unit of each precompiled header's target (orvane_precompiled_header in
// cmake/Orvane.cmake): the target exists for the header that the libraries or the
// test programs reuse, and CMake makes a header only for the languages of a
// target's sources.
