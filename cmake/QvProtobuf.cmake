# qv_add_protobuf_library(<target> [FULL] PROTOS <file.proto>... [LINK <target>...])
#
# Compiles .proto files from messaging/protobuf into a static library. The
# generated headers land in one folder shared by every protobuf library, so a
# generated file's imports resolve whichever library compiled them; code
# includes them by bare name ("hvx.pb.h"). Files are compiled for the lite run
# time unless FULL is given (they must say optimize_for themselves; FULL only
# picks the run time linked). LINK names the protobuf libraries whose files
# these import.
set(QV_PROTO_SOURCE_DIR "${CMAKE_SOURCE_DIR}/messaging/protobuf")
set(QV_PROTO_OUT_DIR "${CMAKE_BINARY_DIR}/generated/protobuf")
file(MAKE_DIRECTORY "${QV_PROTO_OUT_DIR}")

function(qv_add_protobuf_library target)
  cmake_parse_arguments(ARG "FULL" "" "PROTOS;LINK" ${ARGN})
  set(sources)
  set(headers)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(name "${proto}" NAME_WE)
    set(abs "${QV_PROTO_SOURCE_DIR}/${proto}")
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
  endforeach()
  add_library(${target} STATIC ${sources} ${headers})
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} SYSTEM PUBLIC "${QV_PROTO_OUT_DIR}")
  if(ARG_FULL)
    target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
  else()
    target_link_libraries(${target} PUBLIC protobuf::libprotobuf-lite)
  endif()
  if(ARG_LINK)
    target_link_libraries(${target} PUBLIC ${ARG_LINK})
  endif()
endfunction()
