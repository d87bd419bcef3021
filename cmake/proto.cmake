# tarn_proto_library(NAME PROTOS a.proto b.proto [IMPORT_DIR dir] [GRPC]
#                    [DEPS libs] [SEARCH dirs])
# Generates C++ (and with GRPC, gRPC service) code from .proto files at build
# time and wraps it in a static library whose include root is the generated
# folder, so sources include "relative/path/x.pb.h" as the .proto imports it.
# SEARCH: further folders that imports are looked up in (the protos of a
# library in DEPS).
function(tarn_proto_library name)
  cmake_parse_arguments(ARG "GRPC" "IMPORT_DIR" "PROTOS;DEPS;SEARCH" ${ARGN})
  if(NOT ARG_IMPORT_DIR)
    set(ARG_IMPORT_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(out ${CMAKE_BINARY_DIR}/gen)
  set(srcs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${ARG_IMPORT_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(gen ${out}/${base}.pb.cc ${out}/${base}.pb.h)
    set(plugin_args)
    foreach(dir ${ARG_SEARCH})
      list(APPEND plugin_args --proto_path=${dir})
    endforeach()
    if(ARG_GRPC)
      list(APPEND gen ${out}/${base}.grpc.pb.cc ${out}/${base}.grpc.pb.h)
      list(APPEND plugin_args --grpc_out=${out}
                  --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${gen}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND protobuf::protoc --proto_path=${ARG_IMPORT_DIR}
              --cpp_out=${out} ${plugin_args} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}")
    foreach(f ${gen})
      if(f MATCHES "\\.cc$")
        list(APPEND srcs ${f})
      endif()
    endforeach()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} SYSTEM PUBLIC ${out})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++
                        ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -w)
  # Every generated file defines the same file-local tables: they cannot
  # share a unit.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
endfunction()
