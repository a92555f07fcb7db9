# Helpers that keep the deliverables' boundary: hidden symbols, two exports, no stray imports.

set(QEL_MODULE_CXX_FLAGS -fvisibility=hidden -fvisibility-inlines-hidden)

# The C library's folder, as the compiler finds it. On the run path of what every run maps,
# the loader finds libc and libm there without mapping and unmapping its cache at each start;
# where they are not, it looks in the cache as before.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libc.so.6 OUTPUT_VARIABLE qel_libc
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(IS_ABSOLUTE "${qel_libc}" AND EXISTS "${qel_libc}")
  get_filename_component(qel_libc "${qel_libc}" REALPATH)
  get_filename_component(QEL_C_LIBRARY_DIR "${qel_libc}" DIRECTORY)
endif()

# qel_quick_load(target): link options for an object that every short run of qelhost maps.
# - The C++ runtime is linked into the object and kept inside it: mapping libstdc++.so and
#   binding its symbols was most of a short run. The sanitizer build keeps the shared runtime,
#   which the sanitizers' own runtime expects. QEL_PRIVATE_CXX_RUNTIME tells the code which.
#   Such a runtime is set up each time its object is mapped and dlclose never gives all of it
#   back: the host maps a module once per process (host/core/modules.cpp), and the layer
#   shares its allocation functions with everything else (host/core/cxx_allocation.cpp).
# - Relative relocations are packed (DT_RELR): the loader reads a few hundred bytes instead of
#   tens of KiB of relocation records. Not in the sanitizer build, whose start-up nobody times
#   and which CI links with lld 14 (scripts/test.sh), which lacks the option.
# - The C library's folder is on its run path (QEL_C_LIBRARY_DIR above).
function(qel_quick_load target)
  if(NOT QEL_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                        -Wl,--exclude-libs,libstdc++.a:libgcc.a:libgcc_eh.a)
    target_compile_definitions(${target} PRIVATE QEL_PRIVATE_CXX_RUNTIME=1)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
  target_link_options(${target} PRIVATE -Wl,-O1)
  if(QEL_C_LIBRARY_DIR)
    set_property(TARGET ${target} APPEND PROPERTY BUILD_RPATH ${QEL_C_LIBRARY_DIR})
  endif()
endfunction()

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
  qel_quick_load(${module})
  # What the module does not use is dropped, and with it the weak references of the carried
  # C++ runtime (transactional-memory clones, __cxa_pure_virtual) that would stay imports.
  target_link_options(${module} PRIVATE -Wl,--gc-sections)
  set_target_properties(${module} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QEL_MODULE_DIR} PREFIX "lib")
  set_property(GLOBAL APPEND PROPERTY QEL_DELIVERABLES ${module})
endfunction()

# qel_soname(var libraries): the SONAME of the first shared library in the list, for dlopen.
function(qel_soname var libraries)
  foreach(lib ${libraries})
    if(lib MATCHES "\\.so")
      execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${lib} OUTPUT_VARIABLE dump ERROR_QUIET)
      if(dump MATCHES "SONAME +([^ \n]+)")
        set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  message(FATAL_ERROR "no shared library with a SONAME in: ${libraries}")
endfunction()
