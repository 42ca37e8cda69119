# Fails when a folder of the application library includes a folder above it:
# the application object (app/) sits on top; the console and the server
# device (with its commands) below it; the feature providers and the
# server's kind handlers and serializers below those; the command host, the
# interface the application implements for them, at the bottom. A folder may
# include its own headers and those of a lower rank, never those of its own
# rank or above, by its include path or by a relative path ("../app/...").
# Run as: cmake -DQV_SERVER_DIR=<dorvaleserver folder> -P <this>
if(NOT QV_SERVER_DIR)
  message(FATAL_ERROR "appfolderincludes: QV_SERVER_DIR is not set")
endif()

set(rank_app 3)
set(rank_console 2)
set(rank_device 2)
set(rank_featureproviders 1)
set(rank_commandhandlers 1)
set(rank_serializers 1)
set(rank_host 0)
set(folders app console device featureproviders commandhandlers serializers host)

set(faults "")
set(scanned 0)
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE files
    "${QV_SERVER_DIR}/source/${folder}/*.h" "${QV_SERVER_DIR}/source/${folder}/*.cpp"
    "${QV_SERVER_DIR}/include/dorvaleserver/${folder}/*.h")
  foreach(path IN LISTS files)
    math(EXPR scanned "${scanned} + 1")
    file(STRINGS "${path}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*([<\"]dorvaleserver/[a-z]+/|\"[^\"]*\\.\\./)")
    foreach(line IN LISTS includes)
      if(line MATCHES "^[^<\"]*\"([^\"]*\\.\\./[^\"]*)\"")
        # A relative path: the folder it lands in, from the including file's.
        get_filename_component(from "${path}" DIRECTORY)
        cmake_path(ABSOLUTE_PATH CMAKE_MATCH_1 BASE_DIRECTORY "${from}" NORMALIZE OUTPUT_VARIABLE landed)
        file(RELATIVE_PATH landed "${QV_SERVER_DIR}" "${landed}")
        set(target "")
        if(landed MATCHES "^(source|include/dorvaleserver)/([a-z]+)/")
          set(target "${CMAKE_MATCH_2}")
        endif()
      else()
        string(REGEX REPLACE "^[^<\"]*[<\"]dorvaleserver/([a-z]+)/.*$" "\\1" target "${line}")
      endif()
      if(target STREQUAL folder OR NOT DEFINED rank_${target})
        continue()  # its own folder, or a library below the application
      endif()
      if(NOT rank_${target} LESS rank_${folder})
        file(RELATIVE_PATH shown "${QV_SERVER_DIR}" "${path}")
        list(APPEND faults "${shown} (${folder}) includes ${target}/: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

# A scan that finds nothing to read checks nothing.
if(scanned LESS 20)
  message(FATAL_ERROR "appfolderincludes: only ${scanned} files under ${QV_SERVER_DIR}")
endif()
if(faults)
  list(JOIN faults "\n  " shown)
  message(FATAL_ERROR "appfolderincludes: includes that reach up:\n  ${shown}")
endif()
message(STATUS "appfolderincludes: ${scanned} files, no include reaches up")
