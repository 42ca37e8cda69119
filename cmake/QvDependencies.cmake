# Finds the system packages every component may link. Each is a Debian
# package installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(PkgConfig REQUIRED)

if(QV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QV_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
find_package(glm REQUIRED)
find_package(jsoncpp REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
