# Python suites: unittest modules run by CTest, the built programs passed in
# the environment (ANSWER, MODEMSIM, ANSWER_CONVERT), the test rig (this
# directory) on PYTHONPATH.
#   python_suite(<ctest name> <module> [TIMEOUT <seconds>])
# runs "python3 -m unittest -v <module>" in the calling directory. TIMEOUT
# (default 600) only turns a hang into a failure.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ANSWER_PYLIB_DIR ${CMAKE_CURRENT_LIST_DIR})

function(python_suite name module)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "TIMEOUT" "")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "ANSWER=$<TARGET_FILE:answer>;MODEMSIM=$<TARGET_FILE:modemsim>;ANSWER_CONVERT=$<TARGET_FILE:answer-convert>;PYTHONPATH=${ANSWER_PYLIB_DIR};PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT ${arg_TIMEOUT})
endfunction()
