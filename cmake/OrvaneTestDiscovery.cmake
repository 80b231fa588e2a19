# Run by CTest before the tests (through the include file that orvane_test
# writes): lists the cases of one GoogleTest program and registers them.
#
# The cases of one suite run in one process. A sanitizer test process costs
# about half a second to start and to check for leaks at its end, more than
# most cases themselves; a suite's cases are written together and share their
# fixture, so they are the unit that shares a process. Cases named slow keep a
# process of their own and the label "slow", and a cost that starts them first:
# a fresh clone has no timings of earlier runs, and a long case left to the end
# of a parallel run is a tail no other work overlaps.

function(orvane_filter_regex out pattern)
  # A GoogleTest filter pattern (* and ?) as an anchored regular expression.
  string(REGEX REPLACE "([][.+^$()|\\\\{}])" "\\\\\\1" regex "${pattern}")
  string(REPLACE "*" ".*" regex "${regex}")
  string(REPLACE "?" "." regex "${regex}")
  set(${out} "^${regex}$" PARENT_SCOPE)
endfunction()

function(orvane_discover_tests_impl)
  cmake_parse_arguments(ARG "" "EXECUTABLE;CTEST_FILE;TIMEOUT" "LABELS;SLOW" ${ARGN})
  # A suite's cases share one time limit, bounded so that a hang still ends.
  math(EXPR cap "${ARG_TIMEOUT} * 6")
  if(cap LESS 1800)
    set(cap 1800)
  endif()
  execute_process(
    COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
    TIMEOUT 60
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(REPLACE "\n" "\n    " output "${output}${errors}")
    message(FATAL_ERROR "Listing the tests of ${ARG_EXECUTABLE} failed (${result}):\n    ${output}")
  endif()

  set(slow_labels ${ARG_LABELS} slow)
  set(slow_regexes "")
  set(slow_timeouts "")
  foreach(entry IN LISTS ARG_SLOW)
    # "Pattern=SECONDS" gives the cases it names a time limit of their own.
    set(timeout ${ARG_TIMEOUT})
    set(pattern "${entry}")
    if(entry MATCHES "^(.+)=([0-9]+)$")
      set(pattern "${CMAKE_MATCH_1}")
      set(timeout ${CMAKE_MATCH_2})
    endif()
    orvane_filter_regex(regex "${pattern}")
    list(APPEND slow_regexes "${regex}")
    list(APPEND slow_timeouts ${timeout})
  endforeach()

  # Lines are "Suite." or "  Case", each possibly followed by "  # ..." (type
  # and value parameters). Names never hold spaces, semicolons or brackets.
  string(REPLACE ";" "" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(script "")
  set(suite "")
  set(fast "")
  set(slow "")

  macro(orvane_flush_suite)
    if(NOT suite STREQUAL "")
      list(LENGTH fast count)
      if(count GREATER 0)
        set(filter "${suite}.*")
        if(slow)
          list(JOIN slow ":" excluded)
          string(APPEND filter "-${excluded}")
        endif()
        math(EXPR timeout "${ARG_TIMEOUT} * ${count}")
        if(timeout GREATER cap)
          set(timeout ${cap})
        endif()
        string(APPEND script
          "add_test([==[${suite}.*]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
          "set_tests_properties([==[${suite}.*]==] PROPERTIES TIMEOUT ${timeout} LABELS [==[${ARG_LABELS}]==])\n")
        if(count EQUAL 1)
          string(APPEND script
            "set_tests_properties([==[${suite}.*]==] PROPERTIES SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
        endif()
      endif()
      foreach(name IN LISTS slow)
        string(APPEND script
          "add_test([==[${name}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${name}]==])\n"
          "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${slow_timeout_${name}} "
          "LABELS [==[${slow_labels}]==] COST 100 SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
      endforeach()
    endif()
    set(fast "")
    set(slow "")
  endmacro()

  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
      orvane_flush_suite()
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)( +#.*)?$" AND NOT suite STREQUAL "")
      set(case "${CMAKE_MATCH_1}")
      if(case MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
        continue()
      endif()
      set(name "${suite}.${case}")
      set(is_slow FALSE)
      list(LENGTH slow_regexes patterns)
      foreach(index RANGE ${patterns})
        if(index EQUAL patterns)
          break()
        endif()
        list(GET slow_regexes ${index} regex)
        if(name MATCHES "${regex}")
          set(is_slow TRUE)
          list(GET slow_timeouts ${index} "slow_timeout_${name}")
          break()
        endif()
      endforeach()
      if(is_slow)
        list(APPEND slow "${name}")
      else()
        list(APPEND fast "${name}")
      endif()
    endif()
  endforeach()
  orvane_flush_suite()

  file(WRITE "${ARG_CTEST_FILE}" "${script}")
endfunction()
