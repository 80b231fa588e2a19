# Compiler cache. When ccache is installed every compile goes through it, set up
# so that a clone in another folder reuses what earlier builds on this machine
# stored, as long as the clone's build folder lies inside it (build/<preset>, as
# the presets place it): paths inside the source folder (the build folder and
# its generated files included) are hashed relative to it, and the compile
# folder's own path is left out of the hash. A build folder outside the source
# folder names itself in most of its compile commands (its generated headers'
# -I, the unity sources, the precompiled header), so its units are stored under
# that folder's path: only a later build in that same folder takes them from
# the cache. The project sets this itself rather than relying on
# anyone's ccache.conf. Without ccache, or with -DORVANE_CCACHE=OFF, compiles run
# directly; a launcher of one's own (other than plain ccache) is left alone.
option(ORVANE_CCACHE "Compile through ccache when it is installed" ON)
# The bound applies when no ccache.conf or environment sets max_size. A full
# sanitizer and fuzz build stores well under 1 GB (compressed), so this keeps
# several commits' builds while leaving the disk to the build folders, which a
# CI machine shares with the cache.
set(ORVANE_CCACHE_SIZE "5G" CACHE STRING "ccache max_size when none is configured")

set(orvane_own_launcher FALSE)
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER AND NOT CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
    set(orvane_own_launcher TRUE)
  endif()
endforeach()

if(NOT orvane_own_launcher)
  # Looked up on every configure and not cached, so that a build folder keeps
  # working after ccache is removed.
  unset(orvane_ccache_program)
  if(ORVANE_CCACHE)
    find_program(orvane_ccache_program ccache NO_CACHE)
  endif()
  if(orvane_ccache_program)
    set(orvane_ccache_env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1)
    # The test programs' precompiled header (ORVANE_PCH): ccache takes a unit
    # that uses one only with these sloppiness settings, the header being made
    # in the same build, and hashes the checksum beside it instead of its
    # compiled form, which names the clone's folder (tests/CMakeLists.txt).
    if(ORVANE_TEST_PCH OR ORVANE_LIBRARY_PCH)
      list(APPEND orvane_ccache_env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
           CCACHE_PCH_EXTSUM=1)
    endif()
    execute_process(COMMAND ${orvane_ccache_program} --show-config
      OUTPUT_VARIABLE orvane_ccache_config ERROR_QUIET)
    if(orvane_ccache_config MATCHES "\\(default\\) max_size =")
      list(APPEND orvane_ccache_env CCACHE_MAXSIZE=${ORVANE_CCACHE_SIZE})
    endif()
    set(orvane_launcher ${CMAKE_COMMAND} -E env ${orvane_ccache_env} ${orvane_ccache_program})
    message(STATUS "Compiling through ccache (${orvane_ccache_program})")
  else()
    set(orvane_launcher "")
  endif()
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${orvane_launcher})
  endforeach()
endif()

# Unity builds include each source by its absolute path, so __FILE__ (in
# assert() and every GoogleTest assertion) would hold the clone's folder and no
# other folder could reuse the unit; it is written relative to the source
# folder instead, with or without the cache.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
