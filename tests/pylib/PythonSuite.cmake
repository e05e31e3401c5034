# Python suites: unittest modules run by CTest, the built programs passed in
# the environment (ANSWER, MODEMSIM, ANSWER_CONVERT), the test rig (this
# directory) on PYTHONPATH, and the build tree's tools/answerd, where the
# build makes answerd's table of the voice formats (answer_service finds it
# there).
#   python_suite(<prefix> <module> [TIMEOUT <seconds>] [LABELS <label>...])
# gives each test class of <module> (the file <module>.py in the calling
# directory) a CTest entry of its own, <prefix>.<class>, which runs
# "python3 -m unittest -v <module>.<class>" there; so ctest -j runs the
# classes side by side, and no long class holds up the rest of its file. The
# classes are read from the file at configure time (list_test_classes.py); a
# new class becomes an entry at the next configure. TIMEOUT (default 600)
# only turns a hang into a failure. Each entry gets the LABELS given here and
# those its class declares (LABELS = (...) in the class; the labels:
# cmake/answer.cmake), and ANSWER_TEST_ENTRY=<prefix>.<class> in its environment.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ANSWER_PYLIB_DIR ${CMAKE_CURRENT_LIST_DIR})

function(python_suite prefix module)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT" "LABELS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  set(file ${CMAKE_CURRENT_SOURCE_DIR}/${module}.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${ANSWER_PYLIB_DIR}/list_test_classes.py ${file}
                  OUTPUT_VARIABLE lines RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR lines STREQUAL "")
    message(FATAL_ERROR "${file}: no test classes found (${failed})")
  endif()
  string(REPLACE "\n" ";" lines "${lines}")
  foreach(line IN LISTS lines)
    # "<class> [<label>...]"
    string(REPLACE " " ";" labels "${line}")
    list(POP_FRONT labels class)
    list(APPEND labels ${arg_LABELS})
    answer_test_labels(${prefix}.${class} ${labels})
    add_test(NAME ${prefix}.${class}
             COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}.${class}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${prefix}.${class} PROPERTIES
      ENVIRONMENT "ANSWER=$<TARGET_FILE:answer>;MODEMSIM=$<TARGET_FILE:modemsim>;ANSWER_CONVERT=$<TARGET_FILE:answer-convert>;PYTHONPATH=${ANSWER_PYLIB_DIR}:${PROJECT_BINARY_DIR}/tools/answerd;PYTHONDONTWRITEBYTECODE=1;ANSWER_TEST_ENTRY=${prefix}.${class}"
      TIMEOUT ${arg_TIMEOUT})
    if(labels)
      set_tests_properties(${prefix}.${class} PROPERTIES LABELS "${labels}")
    endif()
  endforeach()
endfunction()
