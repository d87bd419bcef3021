# Precompiled headers: the heavy third-party headers (the standard library,
# protobuf, gRPC, Abseil; GoogleTest and GoogleMock for the tests) are
# compiled once per build into two headers that every target reuses,
# instead of being parsed again in every unit. gcc takes a precompiled
# header only where the macros it depends on are defined the same way, and
# falls back to the plain headers otherwise; -Werror=invalid-pch makes that
# a failure, since a silent fallback would only be slow.
# -DTARN_PCH=OFF compiles every unit from its own includes. The fuzz build
# compiles its libraries with options of their own, which a shared header
# cannot match: it goes without.
if(TARN_FUZZ)
  set(pch_default OFF)
else()
  set(pch_default ON)
endif()
option(TARN_PCH "precompile the heavy third-party headers" ${pch_default})

# Named with angle brackets, so that the generated header includes them by
# name and not by a path of this tree: a precompiled header holds what it
# was made from, and one made in a tree at another path would never be found
# in ccache again, nor anything compiled with it. Only headers that every
# target may see belong here: nothing of the project's own, nothing whose
# meaning depends on a macro that only some targets define.
set(TARN_PCH_HEADERS
    <algorithm>
    <array>
    <atomic>
    <chrono>
    <condition_variable>
    <cstdint>
    <cstdio>
    <cstdlib>
    <cstring>
    <deque>
    <filesystem>
    <fstream>
    <functional>
    <map>
    <memory>
    <mutex>
    <optional>
    <set>
    <sstream>
    <string>
    <string_view>
    <thread>
    <unordered_map>
    <utility>
    <variant>
    <vector>
    <google/protobuf/arena.h>
    <google/protobuf/io/coded_stream.h>
    <google/protobuf/io/zero_copy_stream.h>
    <google/protobuf/message.h>
    <google/protobuf/generated_message_reflection.h>
    <google/protobuf/wire_format_lite.h>
    <grpcpp/grpcpp.h>
    <grpcpp/impl/codegen/async_stream.h>
    <grpcpp/impl/codegen/async_unary_call.h>
    <grpcpp/impl/codegen/client_callback.h>
    <grpcpp/impl/codegen/server_callback_handlers.h>
    <absl/base/thread_annotations.h>
    <absl/container/flat_hash_map.h>
    <absl/container/flat_hash_set.h>
    <absl/status/status.h>
    <absl/status/statusor.h>
    <absl/strings/str_cat.h>
    <absl/strings/str_format.h>
    <absl/synchronization/mutex.h>)
# For the tests, on top.
set(TARN_TEST_PCH_HEADERS
    <gmock/gmock.h>
    <gtest/gtest.h>)


# The libraries whose include folders and macros the headers need.
set(TARN_PCH_LIBS gRPC::grpc++ protobuf::libprotobuf absl::status
    absl::statusor absl::strings absl::str_format absl::flat_hash_map
    absl::flat_hash_set absl::synchronization)

if(TARN_PCH)
  set(empty ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cc)
  add_library(tarn_pch OBJECT ${empty})
  target_link_libraries(tarn_pch PRIVATE ${TARN_PCH_LIBS})
  target_precompile_headers(tarn_pch PRIVATE ${TARN_PCH_HEADERS})
  if(TARN_TESTS)
    add_library(tarn_test_pch OBJECT ${empty})
    target_link_libraries(tarn_test_pch PRIVATE ${TARN_PCH_LIBS} GTest::gmock
                          GTest::gtest)
    target_precompile_headers(tarn_test_pch PRIVATE ${TARN_PCH_HEADERS}
                              ${TARN_TEST_PCH_HEADERS})
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Werror=invalid-pch>)
  # gRPC brings -pthread (and with it the macro _REENTRANT) to the targets
  # that use it: every unit gets it, so that one header fits them all.
  add_compile_options(-pthread)
  add_link_options(-pthread)
endif()

# The targets defined in `dir` and below.
function(tarn_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tarn_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Gives every compiled C++ target the precompiled header of its kind: the
# tests' (with GoogleTest) to those under test/, the common one to the rest.
function(tarn_precompile_all)
  if(NOT TARN_PCH)
    return()
  endif()
  tarn_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^tarn_(test_)?pch$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/test(/|$)")
      target_precompile_headers(${target} REUSE_FROM tarn_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM tarn_pch)
    endif()
  endforeach()
endfunction()
