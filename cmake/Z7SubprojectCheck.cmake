# Configures a small outer project that adds this one with add_subdirectory and links a host with
# z7script, as the top README shows, with GoogleTest, Google Benchmark and Python made impossible to
# find: a project that embeds this one must not need the tools of its tests, benchmarks and module.
# Configuring is the whole check; nothing is built.
#   cmake -DSOURCE=<this project> -DWORK=<scratch folder, emptied> -DGENERATOR=<generator>
#         [-DMAKE_PROGRAM=<path>] [-DC_COMPILER=<path>] [-DCXX_COMPILER=<path>]
#         -P cmake/Z7SubprojectCheck.cmake
foreach(required SOURCE WORK GENERATOR)
  if(NOT ${required})
    message(FATAL_ERROR "Z7SubprojectCheck: ${required} is not given")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/outer)
file(WRITE ${WORK}/outer/CMakeLists.txt "\
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES CXX)
add_subdirectory(\"${SOURCE}\" quorvale EXCLUDE_FROM_ALL)
add_executable(myhost \"${SOURCE}/examples/extensions/host.cc\")
target_link_libraries(myhost PRIVATE z7script)
# What only the project's own tests, benchmarks and module define.
foreach(target client_test script_test support_test benchmarks Z7API z7exthost)
  if(TARGET \${target})
    message(FATAL_ERROR \"the embedded project defines \${target}\")
  endif()
endforeach()
")

set(args -S ${WORK}/outer -B ${WORK}/build -G ${GENERATOR}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON)
foreach(pair "MAKE_PROGRAM;CMAKE_MAKE_PROGRAM" "C_COMPILER;CMAKE_C_COMPILER"
             "CXX_COMPILER;CMAKE_CXX_COMPILER")
  list(GET pair 0 given)
  list(GET pair 1 variable)
  if(${given})
    list(APPEND args -D${variable}=${${given}})
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The project added with add_subdirectory did not configure:\n${out}")
endif()
message(STATUS "The project added with add_subdirectory configured without GoogleTest, Google "
               "Benchmark or Python")
