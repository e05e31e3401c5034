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

# answer_gtest(NAME SOURCES... [LIBS lib...] [PROGRAMS MACRO=target...] [TIMEOUT seconds])
#
# One GoogleTest program, its cases registered with CTest one by one (so that
# ctest -j spreads them). PROGRAMS passes the path of a built program to the
# test as a string macro, and builds that program first. TIMEOUT (default 120)
# only turns a hang into a failure; it is not a speed goal. Nothing is built
# when the tests are off.
function(answer_gtest name)
  if(NOT ANSWER_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "LIBS;PROGRAMS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  foreach(program IN LISTS arg_PROGRAMS)
    string(REPLACE "=" ";" pair ${program})
    list(GET pair 0 macro)
    list(GET pair 1 target)
    target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${target}>")
    add_dependencies(${name} ${target})
  endforeach()
  gtest_discover_tests(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
endfunction()
