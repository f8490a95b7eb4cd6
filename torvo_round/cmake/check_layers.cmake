# Checks that no source or public header of the round's libraries includes
# a header of a layer it may not use, and that the slice runner takes only
# the wire constants from here. Run as
# `cmake -DROUND_DIR=... -DSLICE_RUNNER_DIR=... -P check_layers.cmake`.
cmake_minimum_required(VERSION 3.25)
#
# The layers and what each may use besides itself. Libraries from outside
# are named by their include folder: canonical_json, lorvic_cuda_engine,
# pinned, slice_runner (the slice runner's library), CLI (CLI11).
set(uses_wire "")
set(uses_records canonical_json lorvic_cuda_engine)
set(uses_verify records wire slice_runner pinned canonical_json lorvic_cuda_engine)
set(uses_merge verify records wire pinned canonical_json lorvic_cuda_engine)
set(uses_cli slice_runner CLI)
set(layers wire records verify merge cli)
# The layer of each public header.
set(public_wire wire.h)
set(public_records records.h)
set(public_verify verify.h pinned_requests.h)
set(public_merge merge.h)
set(public_cli command_line.h)
# What the slice runner (src/ and include/slice_runner/) may take from here.
set(slice_runner_uses wire)

set(failures "")
set(known_public "")
foreach(layer IN LISTS layers)
  list(APPEND known_public ${public_${layer}})
endforeach()

# The layer (or outside library) of the header `name`, or "" for a system
# header or one of the file's own folder.
function(header_layer name out)
  set(found "")
  if(name MATCHES "^torvo_round/(.+)$")
    set(header ${CMAKE_MATCH_1})
    foreach(l IN LISTS layers)
      if(header IN_LIST public_${l})
        set(found ${l})
      endif()
    endforeach()
    if(found STREQUAL "")
      set(found "unknown public header")
    endif()
  elseif(name MATCHES "^([A-Za-z_]+)/")
    set(found ${CMAKE_MATCH_1})
  elseif(NOT name MATCHES "/")
    foreach(l IN LISTS layers)
      if(EXISTS ${ROUND_DIR}/src/${l}/${name})
        set(found ${l})
      endif()
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Every quoted include of `file` (and CLI11's) must be of `own` or of a name
# in `allowed`.
function(check_file own allowed file)
  file(STRINGS ${file} lines REGEX "^#include (\"|<CLI/)")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include [\"<]([^\">]+)[\">].*$" "\\1" name "${line}")
    header_layer(${name} target)
    if("${target}" STREQUAL "" OR "${target}" STREQUAL "${own}" OR target IN_LIST allowed)
      continue()
    endif()
    set(failures "${failures}\n  ${file} (${own}) includes ${name} (${target})" PARENT_SCOPE)
  endforeach()
endfunction()

foreach(layer IN LISTS layers)
  file(GLOB sources ${ROUND_DIR}/src/${layer}/*.cpp ${ROUND_DIR}/src/${layer}/*.h)
  foreach(file IN LISTS sources)
    check_file(${layer} "${uses_${layer}}" ${file})
  endforeach()
  foreach(header IN LISTS public_${layer})
    check_file(${layer} "${uses_${layer}}" ${ROUND_DIR}/include/torvo_round/${header})
  endforeach()
endforeach()

# The slice runner sits between the wire constants and the verifier.
file(GLOB_RECURSE runner_files ${SLICE_RUNNER_DIR}/src/*.cpp ${SLICE_RUNNER_DIR}/include/*.h)
foreach(file IN LISTS runner_files)
  file(STRINGS ${file} lines REGEX "^#include \"torvo_round/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*$" "\\1" name "${line}")
    header_layer(${name} target)
    if(NOT target IN_LIST slice_runner_uses)
      set(failures "${failures}\n  ${file} (slice runner) includes ${name} (${target})")
    endif()
  endforeach()
endforeach()

# Every public header has a layer.
file(GLOB headers RELATIVE ${ROUND_DIR}/include/torvo_round ${ROUND_DIR}/include/torvo_round/*.h)
foreach(header IN LISTS headers)
  if(NOT header IN_LIST known_public)
    set(failures "${failures}\n  public header ${header} belongs to no layer")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "includes across layers:${failures}")
endif()
