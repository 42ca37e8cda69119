# Finds the system packages every component may link. Each is a Debian
# package installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(PkgConfig REQUIRED)

if(QV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The end-to-end tests' file system that stops answering (dorvale-testfs).
  pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
endif()
# The tests build and run two of the benchmarks (bench/CMakeLists.txt).
if(QV_BUILD_BENCHMARKS OR QV_BUILD_TESTS)
  find_package(benchmark REQUIRED)
endif()
find_package(glm REQUIRED)
find_package(jsoncpp REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
# The model-import helper's system-call filter, and the capabilities it
# drops.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
pkg_check_modules(CAPNG REQUIRED IMPORTED_TARGET libcap-ng)
# libzmq's pkg-config file brings the compile flags of its private
# dependencies (an -isystem for Kerberos, PGM, libxml2), which CMake files
# under include directories on one configure and under options on the next,
# so that every reconfigure changed the compile commands. zmq.h and zmq.hpp
# sit in the default include directory and need none of them.
set_target_properties(PkgConfig::ZMQ PROPERTIES INTERFACE_COMPILE_OPTIONS "" INTERFACE_INCLUDE_DIRECTORIES "")
