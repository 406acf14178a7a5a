# Finds every outside library the project links, in one place. All come from Debian packages that
# scripts/install-deps.sh installs. The libraries need the first group; the tests, the benchmarks and
# the Python module each ask for their own tools only when they are built.
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
# The client reads and writes the alternate-sync agent's JSON lines with it.
find_package(nlohmann_json 3 REQUIRED)
# The C++ build of Lua, so a Lua error unwinds C++ objects instead of jumping over their destructors.
pkg_check_modules(LUA53CXX REQUIRED IMPORTED_TARGET lua5.3-c++)
include(Z7Blake3)

if(Z7_TESTS)
  find_package(GTest REQUIRED)
endif()
# The tests run Python (pytest, the test server, the generated catalog index); the module needs the
# interpreter's headers too.
if(Z7_TESTS OR Z7_PYTHON_MODULE)
  if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3)
  endif()
  if(Z7_PYTHON_MODULE)
    find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)
  else()
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
  endif()
endif()
if(Z7_BENCH AND NOT Z7_SANITIZE AND NOT Z7_TSAN)
  find_package(benchmark REQUIRED)
endif()
