# One static library per top folder, its GoogleTest binary and its fuzz targets, found by file name:
#   name.cc / name.h   library sources (any depth below the folder)
#   name_test.cc       linked into <folder>_test, registered with CTest (as TEST_SHARDS entries
#                      <folder>_test_shardN when given)
#   name_fuzz.cc       a libFuzzer target fuzz_<name>, built only with Z7_FUZZ
# so a new file needs no edit here. Folders named testdata/ are never compiled. EXCLUDE names
# subfolders that are libraries of their own (built by their own CMakeLists.txt).
# Most of a test binary's build time is its own sources: GoogleTest's headers read again for every
# file, and optimising and describing test code whose run time is small beside the library's. So a
# test binary reads those headers once (a precompiled header) and is compiled with
# Z7_TEST_COMPILE_OPTIONS, which come after the build type's flags and so win over them. The library
# under test keeps the build type's flags.
set(Z7_TEST_COMPILE_OPTIONS "-O1;-g1" CACHE STRING "Compile options of test sources (after the build type's)")
set(Z7_TEST_SOURCES "" CACHE STRING "When set, only the test files whose path (from the source root) matches one of these regular expressions")
function(z7_light_test_build target)
  target_compile_options(${target} PRIVATE ${Z7_TEST_COMPILE_OPTIONS})
  # At -O1 g++ 12 reports out-of-bounds copies inside std::string's own inlined code (a known false
  # alarm of that level's partial inlining); the library, built at its own level, keeps the warnings.
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict>)
  target_precompile_headers(${target} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib>
    <cstring> <filesystem> <fstream> <functional> <map> <memory> <set> <sstream> <string>
    <string_view> <thread> <utility> <vector>)
endfunction()

function(z7_add_library folder)
  cmake_parse_arguments(Z7 "" "TEST_SHARDS" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  set(lib z7${folder})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER all EXCLUDE REGEX "/(testdata|testing)/")
  foreach(sub ${Z7_EXCLUDE})
    list(FILTER all EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${sub}/")
  endforeach()
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cc$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  if(Z7_TEST_SOURCES)
    # A tree that runs only some suites (the ThreadSanitizer build) compiles only their files.
    set(kept)
    foreach(t ${tests})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${t})
      foreach(pattern ${Z7_TEST_SOURCES})
        if(rel MATCHES "^${pattern}$")
          list(APPEND kept ${t})
          break()
        endif()
      endforeach()
    endforeach()
    set(tests ${kept})
  endif()
  set(fuzzers ${all})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cc$")

  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${lib} PUBLIC ${Z7_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${lib} INTERFACE ${Z7_DEPS})
  endif()

  if(tests AND Z7_TESTS)
    add_executable(${folder}_test ${tests} ${PROJECT_SOURCE_DIR}/platform/testing/test_main.cc)
    target_link_libraries(${folder}_test PRIVATE ${lib} ${Z7_TEST_DEPS} GTest::gtest GTest::gmock)
    z7_light_test_build(${folder}_test)
    set(env "Z7_TEST_BINARY_DIR=${PROJECT_BINARY_DIR};Z7_SOURCE_DIR=${PROJECT_SOURCE_DIR};Z7_PYTHON=${Python3_EXECUTABLE}")
    if(Z7_TEST_SHARDS AND Z7_TEST_SHARDS GREATER 1)
      # A long binary runs as several CTest entries, each a share of its tests, so they run side
      # by side.
      math(EXPR last "${Z7_TEST_SHARDS} - 1")
      foreach(i RANGE ${last})
        add_test(NAME ${folder}_test_shard${i} COMMAND ${folder}_test --gtest_brief=1
                 WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
        set_tests_properties(${folder}_test_shard${i} PROPERTIES
          ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${Z7_TEST_SHARDS};GTEST_SHARD_INDEX=${i}")
      endforeach()
    else()
      add_test(NAME ${folder}_test COMMAND ${folder}_test --gtest_brief=1
               WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_tests_properties(${folder}_test PROPERTIES ENVIRONMENT "${env}")
    endif()
  endif()

  if(Z7_FUZZ AND fuzzers)
    foreach(f ${fuzzers})
      get_filename_component(base ${f} NAME_WE)
      string(REGEX REPLACE "_fuzz$" "" base ${base})
      add_executable(fuzz_${base} ${f})
      target_compile_options(fuzz_${base} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz_${base} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(fuzz_${base} PRIVATE ${lib})
      set_property(GLOBAL APPEND PROPERTY Z7_FUZZERS fuzz_${base})
    endforeach()
  endif()
endfunction()
