# Checks that no source or public header of a layered library includes a
# header of a layer it may not use. Included by a library's own
# check_layers.cmake, run as `cmake -DLIB_DIR=... -P check_layers.cmake`,
# which first sets:
#
#   prefix           the library's include folder (`#include "PREFIX/x.h"`)
#   layers           its layers, lowest first; layer L's sources are LIB_DIR/src/L
#   uses_L           what layer L may use besides itself: its lower layers,
#                    and other libraries by their include folder
#   public_L         the public headers (under LIB_DIR/include/PREFIX) of layer L
#
# A bare include ("arena.h") is an internal header, found in a layer's folder;
# CLI11's headers (<CLI/...>) count as the library CLI. A table may add its
# own findings to `failures` before it includes this file.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED failures)
  set(failures "")
endif()
set(known_public "")
foreach(layer IN LISTS layers)
  list(APPEND known_public ${public_${layer}})
endforeach()

# The layer (or other library) of the header `name`, or "".
function(header_layer name out)
  set(found "")
  if(name MATCHES "^${prefix}/(.+)$")
    set(header ${CMAKE_MATCH_1})
    foreach(l IN LISTS layers)
      if(header IN_LIST public_${l})
        set(found ${l})
      endif()
    endforeach()
    if(found STREQUAL "")
      set(found "unknown public header")
    endif()
  elseif(name MATCHES "^([^/]+)/")
    set(found ${CMAKE_MATCH_1})
  else()
    foreach(l IN LISTS layers)
      if(EXISTS ${LIB_DIR}/src/${l}/${name})
        set(found ${l})
      endif()
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(check_file layer file)
  file(STRINGS ${file} lines REGEX "^#include (\"|<CLI/)")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include [\"<]([^\">]+)[\">].*$" "\\1" name "${line}")
    header_layer(${name} target)
    if("${target}" STREQUAL "" OR "${target}" STREQUAL "${layer}" OR target IN_LIST uses_${layer})
      continue()
    endif()
    string(APPEND failures "\n  ${file} (${layer}) includes ${name} (${target})")
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

foreach(layer IN LISTS layers)
  file(GLOB sources ${LIB_DIR}/src/${layer}/*.cpp ${LIB_DIR}/src/${layer}/*.h)
  foreach(file IN LISTS sources)
    check_file(${layer} ${file})
  endforeach()
  foreach(header IN LISTS public_${layer})
    check_file(${layer} ${LIB_DIR}/include/${prefix}/${header})
  endforeach()
endforeach()

# Every public header has a layer.
file(GLOB headers RELATIVE ${LIB_DIR}/include/${prefix} ${LIB_DIR}/include/${prefix}/*.h)
foreach(header IN LISTS headers)
  if(NOT header IN_LIST known_public)
    set(failures "${failures}\n  public header ${header} belongs to no layer")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "includes across layers:${failures}")
endif()
