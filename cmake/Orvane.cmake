# Shared compile options and helpers for every target of the project.

set(ORVANE_WARNING_OPTIONS -Wall -Wextra)
# Clang checks that members marked ORVANE_GUARDED_BY (CoreJS/ThreadSafety.hpp)
# are touched only with their lock held; g++ has no such analysis.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ORVANE_WARNING_OPTIONS -Wthread-safety)
endif()
# g++ 12 warns of overlapping copies inside libstdc++'s char_traits.h where it
# inlines std::string assignments, inserts and replaces (GCC bugs 105329 and
# 105651): the copies never overlap. Only that warning of that compiler is off.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ORVANE_WARNING_OPTIONS -Wno-restrict)
endif()
if(ORVANE_WERROR)
  list(APPEND ORVANE_WARNING_OPTIONS -Werror)
endif()

add_library(orvane_options INTERFACE)
target_compile_options(orvane_options INTERFACE ${ORVANE_WARNING_OPTIONS})
if(ORVANE_SANITIZE)
  # Null and alignment checks are left out: a null access still ends in
  # AddressSanitizer's report, a misaligned one is harmless on x86-64, and the
  # two put a check and a location record on nearly every access, about a third
  # of the compile time, and the records are half of the globals that every
  # test process registers when it starts.
  # The libraries a fuzz target links (ORVANE_FUZZ, tests/fuzz/FuzzFlags.cmake)
  # keep both checks and add the fuzzer's coverage: a finding there is the point.
  set(orvane_fuzzed "$<BOOL:$<TARGET_PROPERTY:ORVANE_FUZZED>>")
  target_compile_options(orvane_options INTERFACE
    -fsanitize=address,undefined
    "$<IF:${orvane_fuzzed},-fsanitize=fuzzer-no-link,-fno-sanitize=null$<COMMA>alignment>"
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(orvane_options INTERFACE -fsanitize=address,undefined)
  # Position-dependent test programs: a PIE sanitizer binary carries about two
  # million relative relocations that the loader applies at every start, which
  # made each test case's process start cost more than most cases themselves.
  option(ORVANE_SANITIZE_PIE "Link the sanitizer programs as position-independent executables" OFF)
  if(NOT ORVANE_SANITIZE_PIE)
    target_link_options(orvane_options INTERFACE -no-pie)
  endif()
endif()
if(ORVANE_TSAN)
  if(ORVANE_SANITIZE)
    message(FATAL_ERROR "ORVANE_TSAN and ORVANE_SANITIZE cannot be combined")
  endif()
  # g++ 12 misreads std::variant moves in the instrumented code as reads of
  # uninitialised members (the generated wire records trip it); the ASan build
  # keeps the warning.
  target_compile_options(orvane_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
    -Wno-maybe-uninitialized)
  target_link_options(orvane_options INTERFACE -fsanitize=thread)
endif()
target_link_libraries(orvane_options INTERFACE Threads::Threads)

# Warnings and threads without the sanitizers, for the test programs that stand
# in for outside programs.
add_library(orvane_plain_options INTERFACE)
target_compile_options(orvane_plain_options INTERFACE ${ORVANE_WARNING_OPTIONS})
target_link_libraries(orvane_plain_options INTERFACE Threads::Threads)

# The code under test that no fuzz target reaches compiles without optimisation
# in the sanitizer build: -O1 spent more than half of those units' compile in the
# optimiser and code generation, and dropping it cut the cold build by more than
# the tests' extra run time adds (docs/building.md, What CI costs). The libraries the
# fuzz targets link (ORVANE_FUZZED: the parsers, the hot paths of the tests too)
# keep -O1, so a fuzz run's seconds test as many inputs as before.
set(ORVANE_UNFUZZED_CODE_OPTIONS "")
if(ORVANE_SANITIZE)
  set(ORVANE_UNFUZZED_CODE_OPTIONS "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:ORVANE_FUZZED>>>:-O0>")
endif()

# orvane_library(NAME <target> SOURCES <files...> [PUBLIC <libs...>] [PRIVATE <libs...>])
# A static library of one area. Its folder is on the include path of its users,
# and src/ is too, so headers are included as "CoreJS/JSValue.hpp".
function(orvane_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC orvane_options ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  target_compile_options(${ARG_NAME} PRIVATE ${ORVANE_UNFUZZED_CODE_OPTIONS})
  set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD_BATCH_SIZE ${ORVANE_LIBRARY_UNITY_BATCH_SIZE})
  # A library's own -pthread (libsecret's flags give it one) is a language
  # option the shared header was made without, which clang refuses it for. The
  # imported targets that carry it are known only in the library's folder.
  foreach(link ${ARG_PUBLIC} ${ARG_PRIVATE})
    if(TARGET ${link})
      get_target_property(options ${link} INTERFACE_COMPILE_OPTIONS)
      if(options AND "-pthread" IN_LIST options)
        return()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ORVANE_LIBRARIES ${ARG_NAME})
endfunction()

# Test and benchmark code of the sanitizer build compiles without optimisation.
# It is about two thirds of what that build compiles, and -O0 compiles it in
# about 40% of the time; the code under test keeps the build's own level, and
# benchmarks built there (ORVANE_BENCH, off in the test preset) are never run
# (scripts/bench runs a release build).
set(ORVANE_TEST_CODE_OPTIONS "")
if(ORVANE_SANITIZE)
  set(ORVANE_TEST_CODE_OPTIONS -O0)
endif()

# orvane_test_code(<targets...>): marks targets made of test or benchmark code.
function(orvane_test_code)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${ORVANE_TEST_CODE_OPTIONS})
  endforeach()
endfunction()

# The toolchain's and GoogleTest's headers that most test units include,
# precompiled once for every test program of a clang build (tests/CMakeLists.txt
# makes orvane_test_pch): parsing them was about a seventh of a test unit's
# compile (ORVANE_TEST_PCH, see CMakeLists.txt). None of our headers is in it,
# so an edit of ours never rebuilds it.
# A unit that leaves out one of these includes still compiles there; the g++
# builds, which parse every header as text, refuse it.
# The libraries of src reuse the same standard headers (ORVANE_LIBRARY_PCH), in
# one header for the libraries the fuzz targets link and one for the rest, as
# the two are compiled with different flags: about a seventh of a unit's
# compile at -O0.
set(ORVANE_LIBRARY_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <fstream> <functional> <future> <map>
  <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string> <string_view> <thread> <vector>)
set(ORVANE_TEST_PCH_HEADERS ${ORVANE_LIBRARY_PCH_HEADERS} <gtest/gtest.h>)

# orvane_precompiled_header(<target> <headers...>): an object library that
# precompiles the headers for the targets that reuse it (REUSE_FROM <target>,
# after add_dependencies on <target>_sum); give it their flags.
# The compiled header names the clone's folder: taken from a cache that a
# clone in another folder filled, it would point at that folder's files. It
# is compiled in every build (seconds), and ccache hashes a checksum of its
# flags and text beside it instead of it (cmake/Ccache.cmake), so the units
# that use it hit what a clone in any folder left.
function(orvane_precompiled_header target)
  # CMake makes a header only for the languages of a target's sources.
  add_library(${target} OBJECT ${PROJECT_SOURCE_DIR}/cmake/PrecompiledHeaders.cpp)
  # Without its timestamps the header's result is the same in every clone, which ccache needs.
  target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(pch_dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir)
  add_custom_command(OUTPUT ${pch_dir}/cmake_pch.hxx.pch.sum
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/pch-checksum ${CMAKE_BINARY_DIR}
      ${pch_dir}/cmake_pch.hxx.cxx ${pch_dir}/cmake_pch.hxx.pch.sum
    DEPENDS ${pch_dir}/cmake_pch.hxx.pch ${PROJECT_SOURCE_DIR}/scripts/pch-checksum
    COMMENT "Checksum of the precompiled header of ${target}"
    VERBATIM)
  add_custom_target(${target}_sum DEPENDS ${pch_dir}/cmake_pch.hxx.pch.sum)
  add_dependencies(${target}_sum ${target})
endfunction()

# orvane_library_precompiled_headers(): every orvane_library reuses the header
# made with its flags. Called once every target is known, the fuzz targets'
# marks included.
function(orvane_library_precompiled_headers)
  if(NOT ORVANE_LIBRARY_PCH)
    return()
  endif()
  set(kinds OFF)
  if(ORVANE_FUZZ)
    list(APPEND kinds ON)
  endif()
  foreach(fuzzed ${kinds})
    set(pch orvane_library_pch)
    if(fuzzed)
      set(pch orvane_fuzzed_library_pch)
    endif()
    orvane_precompiled_header(${pch} ${ORVANE_LIBRARY_PCH_HEADERS})
    target_link_libraries(${pch} PRIVATE orvane_options)
    target_compile_options(${pch} PRIVATE ${ORVANE_UNFUZZED_CODE_OPTIONS})
    set_target_properties(${pch} PROPERTIES ORVANE_FUZZED ${fuzzed})
  endforeach()
  get_property(libraries GLOBAL PROPERTY ORVANE_LIBRARIES)
  foreach(library ${libraries})
    set(pch orvane_library_pch)
    get_target_property(fuzzed ${library} ORVANE_FUZZED)
    if(fuzzed)
      set(pch orvane_fuzzed_library_pch)
    endif()
    target_precompile_headers(${library} REUSE_FROM ${pch})
    add_dependencies(${library} ${pch}_sum)
  endforeach()
endfunction()

set(ORVANE_TEST_DISCOVERY_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/OrvaneTestDiscovery.cmake)

# orvane_test(NAME <target> SOURCES <files...> LIBS <libs...> [LABELS <labels...>]
#             [TIMEOUT <seconds>] [SLOW <patterns...>])
# A GoogleTest binary registered with CTest suite by suite: the cases of one
# suite run in one process (cmake/OrvaneTestDiscovery.cmake), within TIMEOUT
# seconds a case. SLOW names the cases (GoogleTest filter patterns such as
# Suite.Case or Suite.*) that take seconds by design; each runs alone and carries
# the label "slow", so `scripts/test -LE slow` leaves them out of a local run.
# A pattern written Pattern=SECONDS gives its cases that limit instead of
# TIMEOUT, for a case whose loaded run takes a large share of the program's.
# CI runs them all. Every program CTest runs also runs under ThreadSanitizer
# (scripts/test-threads): one that starts no thread costs only its build there.
#
# Each area's tests are one program: calling orvane_test again with the same
# NAME adds sources and libraries to it, appends SLOW and LABELS, and raises
# TIMEOUT to the largest given. GoogleTest's front end, the link and the unity
# batches are then shared by the whole area instead of paid per file group.
function(orvane_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;SLOW" ${ARGN})
  if("NO_THREADS" IN_LIST ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvane_test(NAME ${ARG_NAME}): NO_THREADS is gone: every program runs under "
                        "ThreadSanitizer; a case that cannot run at its speed is left out by name, with its "
                        "reason, in scripts/test-threads")
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvane_test(NAME ${ARG_NAME}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(known FALSE)
  if(TARGET ${ARG_NAME})
    get_property(known TARGET ${ARG_NAME} PROPERTY ORVANE_TEST_TIMEOUT SET)
  endif()
  if(known)
    target_sources(${ARG_NAME} PRIVATE ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
    get_target_property(timeout ${ARG_NAME} ORVANE_TEST_TIMEOUT)
    if(ARG_TIMEOUT GREATER timeout)
      set_property(TARGET ${ARG_NAME} PROPERTY ORVANE_TEST_TIMEOUT ${ARG_TIMEOUT})
    endif()
    set_property(TARGET ${ARG_NAME} APPEND PROPERTY ORVANE_TEST_SLOW ${ARG_SLOW})
    get_property(labels TARGET ${ARG_NAME} PROPERTY ORVANE_TEST_LABELS)
    list(APPEND labels ${ARG_LABELS})
    list(REMOVE_DUPLICATES labels)
    set_property(TARGET ${ARG_NAME} PROPERTY ORVANE_TEST_LABELS "${labels}")
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  orvane_test_code(${ARG_NAME})
  target_link_libraries(${ARG_NAME} PRIVATE orvane_options ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ORVANE_TEST_PCH)
    target_precompile_headers(${ARG_NAME} REUSE_FROM orvane_test_pch)
    add_dependencies(${ARG_NAME} orvane_test_pch_sum)
  endif()
  add_dependencies(${ARG_NAME} orvane_resources)
  set_target_properties(${ARG_NAME} PROPERTIES
    ORVANE_TEST_TIMEOUT ${ARG_TIMEOUT} ORVANE_TEST_SLOW "${ARG_SLOW}" ORVANE_TEST_LABELS "${ARG_LABELS}")

  # The list is made when CTest runs, as GoogleTest's PRE_TEST discovery does,
  # and again only when the program or this file is newer than it. What later
  # calls add to the program is read from its properties when the build is
  # generated.
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}")
  set(tests_file "${base}_tests.cmake")
  set(property "$<TARGET_PROPERTY:${ARG_NAME},ORVANE_TEST_")
  string(CONCAT content
    "if(EXISTS \"$<TARGET_FILE:${ARG_NAME}>\")\n"
    "  if(NOT EXISTS \"${tests_file}\" OR\n"
    "     NOT \"${tests_file}\" IS_NEWER_THAN \"$<TARGET_FILE:${ARG_NAME}>\" OR\n"
    "     NOT \"${tests_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    include(\"${ORVANE_TEST_DISCOVERY_SCRIPT}\")\n"
    "    orvane_discover_tests_impl(\n"
    "      EXECUTABLE [==[$<TARGET_FILE:${ARG_NAME}>]==]\n"
    "      CTEST_FILE [==[${tests_file}]==]\n"
    "      TIMEOUT ${property}TIMEOUT>\n"
    "      LABELS [==[${property}LABELS>]==]\n"
    "      SLOW [==[${property}SLOW>]==])\n"
    "  endif()\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${ARG_NAME}_NOT_BUILT ${ARG_NAME}_NOT_BUILT)\n"
    "  set_tests_properties(${ARG_NAME}_NOT_BUILT PROPERTIES LABELS [==[${property}LABELS>]==])\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# orvane_add_subdirectories(<dirs...>): adds those that exist yet, in the order given.
function(orvane_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# orvane_build_paths(<target> <NAME> <path> [<NAME> <path>]...)
# Defines each NAME, for test and benchmark code, as a file of the build folder
# (generator expressions allowed) relative to that folder; builtPath() of
# tests/support/BuildPaths.hpp makes it absolute at run time. An absolute path
# would end up in the compiled unit, and a clone in another folder would then
# miss the compiler cache.
function(orvane_build_paths target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    target_compile_definitions(${target} PRIVATE ${name}="$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>")
  endwhile()
endfunction()

# Where sourcePath() of tests/support/BuildPaths.hpp finds the source folder.
file(WRITE ${CMAKE_BINARY_DIR}/orvane-source-root "${PROJECT_SOURCE_DIR}\n")
