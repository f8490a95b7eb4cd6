# Checks that no source or public header of the round's libraries includes
# a header of a layer it may not use, and that the slice runner takes only
# the wire constants from here. Run as
# `cmake -DLIB_DIR=... -DSLICE_RUNNER_DIR=... -P check_layers.cmake`, with
# cmake/layer_check.cmake.
cmake_minimum_required(VERSION 3.25)
#
# The layers and what each may use besides itself. Libraries from outside
# are named by their include folder: canonical_json, lorvic_cuda_engine,
# pinned, slice_runner (the slice runner's library), CLI (CLI11).
set(uses_wire "")
set(uses_records canonical_json lorvic_cuda_engine)
set(uses_verify records wire slice_runner pinned canonical_json lorvic_cuda_engine)
set(uses_merge verify records wire slice_runner pinned canonical_json lorvic_cuda_engine)
set(uses_verdict merge verify wire slice_runner pinned canonical_json lorvic_cuda_engine)
set(uses_cli slice_runner CLI)
set(layers wire records verify merge verdict cli)
# The layer of each public header.
set(public_wire wire.h)
set(public_records records.h)
set(public_verify verify.h pinned_requests.h)
set(public_merge merge.h)
set(public_verdict verdict.h)
set(public_cli command_line.h)
# What the slice runner (src/ and include/slice_runner/) may take from here.
set(slice_runner_uses wire)

set(prefix torvo_round)

# The layer of a torvo_round header, for the slice runner's includes.
function(round_header_layer name out)
  set(found "unknown public header")
  string(REGEX REPLACE "^torvo_round/" "" header "${name}")
  foreach(l IN LISTS layers)
    if(header IN_LIST public_${l})
      set(found ${l})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(failures "")
# The slice runner sits between the wire constants and the verifier.
file(GLOB_RECURSE runner_files ${SLICE_RUNNER_DIR}/src/*.cpp ${SLICE_RUNNER_DIR}/include/*.h)
foreach(file IN LISTS runner_files)
  file(STRINGS ${file} lines REGEX "^#include \"torvo_round/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*$" "\\1" name "${line}")
    round_header_layer(${name} target)
    if(NOT target IN_LIST slice_runner_uses)
      set(failures "${failures}\n  ${file} (slice runner) includes ${name} (${target})")
    endif()
  endforeach()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/layer_check.cmake)
