# Every subsystem folder holds its units as NAME.cpp/NAME.h with NAME_test.cpp beside them.
# Sources are globbed so that a new unit needs no edit here.
#
# The shared code (foundation/, web/) is compiled twice:
#   *_admin  - TLS, ODBC data-source widget and encryption-manager save type on (velmoor)
#   *_client - all three off (tarvix); this flavour must never link OpenSSL.
# ADMIN_BUILD tells the two apart where the programs differ otherwise (titles, environment).
# A test file named NAME_admin_test.cpp runs against the admin flavour only; every other
# NAME_test.cpp runs against the subsystem's default flavour.

function(collect_sources dir out_src out_tests out_admin_tests)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(src)
  set(tests)
  set(admin_tests)
  foreach(f ${all})
    get_filename_component(n ${f} NAME)
    if(n MATCHES "_admin_test\\.cpp$")
      list(APPEND admin_tests ${f})
    elseif(n MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(NOT n STREQUAL "main.cpp")
      list(APPEND src ${f})
    endif()
  endforeach()
  set(${out_src} ${src} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
  set(${out_admin_tests} ${admin_tests} PARENT_SCOPE)
endfunction()

# add_unit_library(NAME SOURCES <src...> DEFS <defs...> LIBS <libs...>)
# An empty source list gives an INTERFACE library so that dependants link already.
function(add_unit_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEFS;LIBS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${name} PUBLIC ${A_DEFS})
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${name} INTERFACE ${A_DEFS})
    target_link_libraries(${name} INTERFACE ${A_LIBS})
  endif()
endfunction()

set(ADMIN_DEFS ADMIN_BUILD=1 WITH_TLS=1 WITH_ODBC=1 WITH_ENCMGR=1)
set(CLIENT_DEFS ADMIN_BUILD=0 WITH_TLS=0 WITH_ODBC=0 WITH_ENCMGR=0)

# Options for the test programs' own code only. CI compiles it at -O0 in the sanitizer builds:
# there it is most of the build, optimising it doubles its compile time, and the sanitizers check
# it as well unoptimised. The code under test keeps the build's own flags.
set(TEST_CODE_OPTIONS "" CACHE STRING "Compile options for the test programs' own code")

# GoogleTest's headers cost most of a test file's compile time; they are parsed once per build,
# into one precompiled header that every test program reuses (GoogleTest reads none of the
# definitions that tell the flavours apart).
set(TEST_PCH <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <functional> <memory>)
if(BUILD_TESTS)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/test_pch.cpp CONTENT "")
  add_library(test_pch OBJECT ${PROJECT_BINARY_DIR}/test_pch.cpp)
  target_link_libraries(test_pch PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(test_pch PRIVATE ${TEST_CODE_OPTIONS})
  target_precompile_headers(test_pch PRIVATE ${TEST_PCH})
endif()

# use_test_code_settings(TARGET): the shared precompiled header, the test-code options, and
# test files compiled eight to a unit: at -O0 each file emitted its own copy of every inline
# function it used (GoogleTest's, the library's), and one unit of eight emits them once; on two
# processors it took the sanitizer build's test code from 311 to 177 seconds. Test files
# therefore keep their file-local names apart (two files of one program may not both define
# `kDir`).
function(use_test_code_settings target)
  target_compile_options(${target} PRIVATE ${TEST_CODE_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM test_pch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# A TSan build runs the threaded suites only (suites named *Threaded*), so its test programs
# are made of the test files that hold one; the other files would double that build's time.
function(keep_threaded_test_files out)
  set(kept)
  foreach(f ${ARGN})
    file(STRINGS ${f} threaded REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\([A-Za-z]*Threaded")
    if(threaded)
      list(APPEND kept ${f})
    endif()
    # A suite added to a file reconfigures the build that left the file out.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# add_unit_tests(NAME SOURCES <tests...> LIBS <libs...>)
function(add_unit_tests name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(SANITIZE MATCHES "thread")
    keep_threaded_test_files(A_SOURCES ${A_SOURCES})
  endif()
  if(NOT BUILD_TESTS OR NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    SOURCE_DIR="${PROJECT_SOURCE_DIR}" BINARY_DIR="${PROJECT_BINARY_DIR}")
  use_test_code_settings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
