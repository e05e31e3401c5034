# Build helpers shared by every folder.

# answer_public_headers(TARGET PATH...)
#
# Gives TARGET an include root of its own that holds only PATH... (folders or
# header files, relative to the top of the tree), as symbolic links into the
# sources. Sources keep writing #include "modem/modem.h", but that only
# resolves in a target that links, directly or through its libraries, the
# library whose root holds modem/: a layer can include exactly what it links,
# so the compiler enforces the layering, not just the link order.
function(answer_public_headers target)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  foreach(path IN LISTS ARGN)
    # A build tree made when the root linked a whole folder holds that folder
    # as one link: a link made below it would land in the sources, over the
    # header itself. Such a link goes first.
    set(dir ${path})
    while(dir MATCHES "/")
      get_filename_component(dir ${dir} DIRECTORY)
      if(IS_SYMLINK ${root}/${dir})
        file(REMOVE ${root}/${dir})
      endif()
    endwhile()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${root}/${path})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# The CTest labels a test may carry, which pick the tests of CI's narrower
# passes (ctest -L); a C++ test program is given them by answer_gtest's LABELS,
# a Python test class by a LABELS class attribute or its python_suite's LABELS.
#   user            its outcome can depend on the user who runs it, root or
#                   not: it looks at the user, runs a program as another user,
#                   changes a file's owner, takes away a permission that root
#                   does not need, or mounts (CI runs these as the user nobody
#                   too; tests/pylib/test_labels.py finds a test that forgot it)
#   optional-tools  it runs a tool of tools/optional-tools, and skips, naming
#                   it, without it (CI runs these with the tools hidden, and
#                   fails a test that ran one of them without this label)
#   sanitize        it runs in the sanitizer build too: every C++ test, and
#                   the suites that take the C++ program through whole calls
#                   and faults
set(ANSWER_TEST_LABEL_NAMES user optional-tools sanitize)

# answer_test_labels(TEST LABEL...): stops at a label that is not one of them.
function(answer_test_labels test)
  foreach(label IN LISTS ARGN)
    if(NOT label IN_LIST ANSWER_TEST_LABEL_NAMES)
      message(FATAL_ERROR "${test}: unknown test label '${label}' (known: ${ANSWER_TEST_LABEL_NAMES})")
    endif()
  endforeach()
endfunction()

# answer_gtest(NAME SOURCES... [LIBS lib...] [PROGRAMS MACRO=target...] [TIMEOUT seconds]
#              [LABELS label...])
#
# One GoogleTest program, its cases registered with CTest one by one (so that
# ctest -j spreads them). PROGRAMS passes the path of a built program to the
# test as a string macro, and builds that program first. TIMEOUT (default 120)
# only turns a hang into a failure; it is not a speed goal. Every case is
# labelled sanitize, and LABELS adds more (above); each has ANSWER_TEST_ENTRY=NAME
# in its environment. Nothing is built when the tests are off.
function(answer_gtest name)
  if(NOT ANSWER_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "LIBS;PROGRAMS;LABELS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  set(labels sanitize ${arg_LABELS})
  answer_test_labels(${name} ${labels})
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  foreach(program IN LISTS arg_PROGRAMS)
    string(REPLACE "=" ";" pair ${program})
    list(GET pair 0 macro)
    list(GET pair 1 target)
    target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${target}>")
    add_dependencies(${name} ${target})
  endforeach()
  gtest_discover_tests(${name} TEST_LIST ${name}_cases
                       PROPERTIES TIMEOUT ${arg_TIMEOUT} ENVIRONMENT "ANSWER_TEST_ENTRY=${name}")
  # The labels, a list, which the PROPERTIES of the cases found cannot carry:
  # set on them by a file that CTest reads after it has found them.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file} "if(${name}_cases)\n"
                            "  set_tests_properties(\${${name}_cases} PROPERTIES LABELS \"${labels}\")\n"
                            "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
