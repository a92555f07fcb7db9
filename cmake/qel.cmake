# Helpers that keep the deliverables' boundary: hidden symbols, two exports, no stray imports.

set(QEL_MODULE_CXX_FLAGS -fvisibility=hidden -fvisibility-inlines-hidden)

# qel_<area>: every .cpp below the folder except the registration and placeholder files.
function(qel_subsystem_library area)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${area}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_entry\\.cpp$|_stub\\.cpp$|/module_frame\\.cpp$")
  if(NOT sources)
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(qel_${area} STATIC ${sources})
  target_include_directories(qel_${area} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(qel_${area} PRIVATE ${QEL_MODULE_CXX_FLAGS})
endfunction()

# qel_deliverable(module FOLDER folder CARRIES area...): lib<module>.so in the module directory.
function(qel_deliverable module)
  cmake_parse_arguments(D "" "FOLDER" "CARRIES" ${ARGN})
  file(GLOB entry CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${D_FOLDER}/${module}_entry.cpp
                                    ${CMAKE_SOURCE_DIR}/${D_FOLDER}/${module}_stub.cpp)
  add_library(${module} SHARED ${entry} ${CMAKE_SOURCE_DIR}/common/module_frame.cpp)
  target_include_directories(${module} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${module} PRIVATE ${QEL_MODULE_CXX_FLAGS})
  set(libs)
  foreach(area ${D_CARRIES})
    list(APPEND libs qel_${area})
  endforeach()
  target_link_libraries(${module} PRIVATE -Wl,--start-group ${libs} -Wl,--end-group)
  target_link_options(${module} PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/exports.map)
  if(NOT QEL_SANITIZE)
    target_link_options(${module} PRIVATE -Wl,-z,defs)
  endif()
  set_target_properties(${module} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QEL_MODULE_DIR} PREFIX "lib")
  set_property(GLOBAL APPEND PROPERTY QEL_DELIVERABLES ${module})
endfunction()
