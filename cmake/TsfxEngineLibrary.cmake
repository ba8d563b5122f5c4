# The engine as one library for programs outside this tree: the sources of
# the engine's layers and of the platform parts beneath them, compiled once
# more as position-independent code (the layers' own libraries, which the
# programs link, stay as they are, with link-time optimisation in Release).
# From those objects a shared library libtsfx-engine.so.SOVERSION and a static
# libtsfx-engine.a, both known to callers as tsfx::engine and
# tsfx::engine_static. The objects are compiled without link-time
# optimisation, so that the static library holds machine code any linker
# takes. Sanitized and fuzzing builds, which are for tests and make nothing
# to install, leave the library out.
include(${CMAKE_CURRENT_LIST_DIR}/TsfxSources.cmake)

if(NOT TSFX_FUZZ AND NOT TSFX_SANITIZE)
  tsfx_sources_of(tsfx_engine_library_sources
    tsfx_platform_interrupt
    tsfx_platform_codepage
    tsfx_platform_heap
    tsfx_platform_dos
    tsfx_platform_textfile
    tsfx_engine_core
    tsfx_engine_data
    tsfx_engine_pager
    tsfx_engine_btree
    tsfx_engine_check
    tsfx_engine)

  add_library(tsfx_engine_objects OBJECT ${tsfx_engine_library_sources})
  set_target_properties(tsfx_engine_objects PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    INTERPROCEDURAL_OPTIMIZATION OFF)
  target_include_directories(tsfx_engine_objects PRIVATE ${tsfx_SOURCE_DIR})

  add_library(tsfx_engine_shared SHARED $<TARGET_OBJECTS:tsfx_engine_objects>)
  add_library(tsfx_engine_static STATIC $<TARGET_OBJECTS:tsfx_engine_objects>)
  set_target_properties(tsfx_engine_shared PROPERTIES
    OUTPUT_NAME tsfx-engine
    EXPORT_NAME engine
    VERSION ${PROJECT_VERSION}
    SOVERSION ${TSFX_ENGINE_SOVERSION}
    INTERPROCEDURAL_OPTIMIZATION OFF)
  set_target_properties(tsfx_engine_static PROPERTIES
    OUTPUT_NAME tsfx-engine
    EXPORT_NAME engine_static
    INTERPROCEDURAL_OPTIMIZATION OFF)
  # Every symbol the library uses is in it or in the C and C++ run times.
  target_link_options(tsfx_engine_shared PRIVATE LINKER:--no-undefined)
  foreach(library tsfx_engine_shared tsfx_engine_static)
    target_include_directories(${library} PUBLIC
      $<BUILD_INTERFACE:${tsfx_SOURCE_DIR}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tsfx>)
    target_compile_features(${library} PUBLIC cxx_std_20)
  endforeach()
  add_library(tsfx::engine ALIAS tsfx_engine_shared)
  add_library(tsfx::engine_static ALIAS tsfx_engine_static)
endif()
