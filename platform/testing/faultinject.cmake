# Links a test binary with the injected file-operation failures of faultinject.h: the shim's source,
# and the linker's --wrap of every call faultinject.def lists, the same rows the shim declares its
# wrappers from.
function(z7_link_fault_injection target)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/faultinject.def)
  file(STRINGS ${dir}/faultinject.def rows REGEX "^Z7_FAULT_CALL\\(")
  if(NOT rows)
    message(FATAL_ERROR "${dir}/faultinject.def lists no call")
  endif()
  target_sources(${target} PRIVATE ${dir}/faultinject.cc)
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^Z7_FAULT_CALL\\([^,]+, *([A-Za-z_][A-Za-z0-9_]*),")
      message(FATAL_ERROR "${dir}/faultinject.def: no call name in the row: ${row}")
    endif()
    target_link_options(${target} PRIVATE -Wl,--wrap=${CMAKE_MATCH_1})
  endforeach()
endfunction()
