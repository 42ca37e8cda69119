# qv_use_unity_build(<target> [BATCH_SIZE <n>])
#
# Compiles a target as a unity build: batches of its source files are
# compiled as one translation unit, so the headers they share (GoogleTest,
# the protocol messages, glm, the scene) are parsed and their inline code
# generated once a batch, not once a file. Test programs get it through
# qv_add_test, libraries by calling this after add_library. Names at file
# scope (helpers in anonymous namespaces, static functions, macros) therefore
# must differ between the files of one target. Off with QV_UNITY_BUILD=OFF,
# for example to find which file an error is in.
option(QV_UNITY_BUILD "Compile libraries and test programs as unity builds" ON)
set(QV_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per translation unit of a unity build (0: all of a target)")
# Files that must compile on their own (paths from the source root), each
# with the reason.
set(QV_UNITY_SKIP_SOURCES
  # The image library's implementation, with macros of its own.
  dorvaleserver/modelimport/source/decode/imagedecoder.cpp
)

function(qv_use_unity_build target)
  if(NOT QV_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(ARG "" "BATCH_SIZE" "" ${ARGN})
  if(NOT ARG_BATCH_SIZE)
    set(ARG_BATCH_SIZE ${QV_UNITY_BATCH_SIZE})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH_SIZE})
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}")
    if(path IN_LIST QV_UNITY_SKIP_SOURCES)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
