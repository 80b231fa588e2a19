# Linker. The test build links well over a hundred sanitizer executables, and the
# default GNU linker spends most of that time reading debug information; lld does
# the same link several times faster. It is used whenever it is installed
# (scripts/install-deps installs it) and the compiler accepts it;
# -DORVANE_LLD=OFF keeps the default linker.
# Only the debug builds use it: Debian's lld 14 mislinks the unwind tables of
# g++'s split-off cold code (-O2 and above), so an exception thrown there
# aborts instead of reaching its handler. Optimised builds link few programs.
option(ORVANE_LLD "Link the debug builds with lld when it is installed" ON)

if(ORVANE_LLD AND CMAKE_BUILD_TYPE STREQUAL "Debug")
  include(CheckLinkerFlag)
  unset(orvane_lld_program)
  find_program(orvane_lld_program ld.lld NO_CACHE)
  if(orvane_lld_program)
    check_linker_flag(CXX "-fuse-ld=lld" ORVANE_LINKER_ACCEPTS_LLD)
  endif()
  if(orvane_lld_program AND ORVANE_LINKER_ACCEPTS_LLD)
    # The programs' debug sections stay uncompressed: compressing them took a
    # third of each link (lld 14 compresses on one thread), about six minutes
    # of a two-core build, for about 1.5 GB less in the test build folder.
    add_link_options(-fuse-ld=lld)
    message(STATUS "Linking with lld (${orvane_lld_program})")
  endif()
endif()

# The debug builds' static libraries are thin archives: they name their objects
# instead of holding a second copy of them, which halves the room the test
# build's libraries take and the time spent writing them. Nothing installs them.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()
