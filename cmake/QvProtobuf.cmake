# qv_add_protobuf_library(<target> [FULL] PROTOS <file.proto>... [LINK <target>...])
#
# Compiles .proto files from messaging/protobuf into a static library. The
# generated headers land in one folder shared by every protobuf library, so a
# generated file's imports resolve whichever library compiled them; code
# includes them by bare name ("hvx.pb.h"). Each file says its own optimize_for:
# files of a lite library must say LITE_RUNTIME and files of a FULL library
# must not (checked at configure time; protoc refuses a full file that imports
# a lite one). LINK names the protobuf libraries whose files these import.
#
# Every protobuf library links the full run time, also for lite-generated code:
# the server needs it for its full files, and the lite and the full run-time
# libraries define the same symbols, so one process must not load both.
#
# The files of every library are also recorded in the global property
# QV_PROTO_FILES, from which the message registry is generated.
set(QV_PROTO_SOURCE_DIR "${CMAKE_SOURCE_DIR}/messaging/protobuf")
set(QV_PROTO_OUT_DIR "${CMAKE_BINARY_DIR}/generated/protobuf")
file(MAKE_DIRECTORY "${QV_PROTO_OUT_DIR}")
set_property(GLOBAL PROPERTY QV_PROTO_FILES "")

function(qv_add_protobuf_library target)
  cmake_parse_arguments(ARG "FULL" "" "PROTOS;LINK" ${ARGN})
  set(sources)
  set(headers)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(name "${proto}" NAME_WE)
    set(abs "${QV_PROTO_SOURCE_DIR}/${proto}")
    file(READ "${abs}" text)
    string(REGEX MATCH "option[ \t]+optimize_for[ \t]*=[ \t]*LITE_RUNTIME" lite "${text}")
    if(ARG_FULL AND lite)
      message(FATAL_ERROR "${proto} is compiled for the lite run time but listed in the full library ${target}")
    elseif(NOT ARG_FULL AND NOT lite)
      message(FATAL_ERROR "${proto} lacks optimize_for = LITE_RUNTIME but is listed in the lite library ${target}")
    endif()
    set(cc "${QV_PROTO_OUT_DIR}/${name}.pb.cc")
    set(h "${QV_PROTO_OUT_DIR}/${name}.pb.h")
    add_custom_command(
      OUTPUT "${cc}" "${h}"
      COMMAND protobuf::protoc
        --proto_path=${QV_PROTO_SOURCE_DIR}
        --cpp_out=${QV_PROTO_OUT_DIR}
        "${abs}"
      DEPENDS "${abs}" protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND sources "${cc}")
    list(APPEND headers "${h}")
    set_property(GLOBAL APPEND PROPERTY QV_PROTO_FILES "${proto}")
  endforeach()
  add_library(${target} STATIC ${sources} ${headers})
  # Lite code batches well; full code defines the same file-scope tables
  # (schemas, file_default_instances) in every generated file.
  if(NOT ARG_FULL)
    qv_use_unity_build(${target})
  endif()
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} SYSTEM PUBLIC "${QV_PROTO_OUT_DIR}")
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
  if(ARG_LINK)
    target_link_libraries(${target} PUBLIC ${ARG_LINK})
  endif()
endfunction()
