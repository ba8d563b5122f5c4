# What is installed, in three components that become the three Debian
# packages:
#   tools  the programs of packaging/programs.txt and their man pages
#          (compressed)
#   engine the shared engine library libtsfx-engine.so.SOVERSION
#   dev    its headers under include/tsfx/, the library's link name, the
#          static library, the CMake package (find_package(tsfx CONFIG),
#          target tsfx::engine) and tsfx-engine.pc for pkg-config
# Each component carries the copyright and the changelog in its own
# documentation folder.
include(CMakePackageConfigHelpers)

# Folders made by the install get 0755 whatever the umask (files get 0644 or,
# programs, 0755 from their rules).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(TSFX_DEB_TOOLS_PACKAGE tsfx)
set(TSFX_DEB_ENGINE_PACKAGE libtsfx-engine${TSFX_ENGINE_SOVERSION})
set(TSFX_DEB_DEV_PACKAGE libtsfx-engine-dev)

# The programs, from the one list.
file(STRINGS ${tsfx_SOURCE_DIR}/packaging/programs.txt tsfx_program_lines)
set(TSFX_PROGRAMS "")
foreach(line IN LISTS tsfx_program_lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(NOT TARGET ${line})
    message(FATAL_ERROR "packaging/programs.txt names ${line}, which is not a target")
  endif()
  if(NOT EXISTS ${tsfx_SOURCE_DIR}/docs/man/${line}.1)
    message(FATAL_ERROR "packaging/programs.txt names ${line}, which has no docs/man/${line}.1")
  endif()
  list(APPEND TSFX_PROGRAMS ${line})
endforeach()

install(TARGETS ${TSFX_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# Man pages and the changelog are installed compressed the way Debian wants
# them: gzip -9n, so that the bytes do not depend on when they were built.
find_program(TSFX_GZIP gzip REQUIRED)
function(tsfx_compress source output)
  string(REGEX REPLACE "\\.gz$" "" plain ${output})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${TSFX_GZIP} -9nf ${plain}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()
set(tsfx_doc ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(tsfx_compressed "")
file(MAKE_DIRECTORY ${tsfx_doc}/man)
foreach(program IN LISTS TSFX_PROGRAMS)
  tsfx_compress(${tsfx_SOURCE_DIR}/docs/man/${program}.1 ${tsfx_doc}/man/${program}.1.gz)
  list(APPEND tsfx_compressed ${tsfx_doc}/man/${program}.1.gz)
endforeach()
tsfx_compress(${tsfx_SOURCE_DIR}/packaging/changelog ${tsfx_doc}/changelog.gz)
list(APPEND tsfx_compressed ${tsfx_doc}/changelog.gz)
add_custom_target(tsfx_compressed_docs ALL DEPENDS ${tsfx_compressed})

list(TRANSFORM TSFX_PROGRAMS PREPEND ${tsfx_doc}/man/ OUTPUT_VARIABLE tsfx_man_pages)
list(TRANSFORM tsfx_man_pages APPEND .1.gz)
install(FILES ${tsfx_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

# The documentation folder of each package: the copyright and the changelog
# (which covers all three) in each, and the lintian overrides of each package
# that has some.
foreach(component tools engine dev)
  string(TOUPPER ${component} upper)
  set(package ${TSFX_DEB_${upper}_PACKAGE})
  install(FILES ${tsfx_SOURCE_DIR}/packaging/copyright ${tsfx_doc}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  if(EXISTS ${tsfx_SOURCE_DIR}/packaging/lintian/${component})
    install(FILES ${tsfx_SOURCE_DIR}/packaging/lintian/${component}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${package} COMPONENT ${component})
  endif()
endforeach()

# The engine library.
if(TARGET tsfx_engine_shared)
  install(TARGETS tsfx_engine_shared tsfx_engine_static EXPORT tsfxTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT engine NAMELINK_COMPONENT dev
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  foreach(header IN LISTS TSFX_ENGINE_INSTALLED_HEADERS)
    get_filename_component(folder ${header} DIRECTORY)
    install(FILES ${tsfx_SOURCE_DIR}/${header}
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tsfx/${folder} COMPONENT dev)
  endforeach()

  set(tsfx_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tsfx)
  install(EXPORT tsfxTargets NAMESPACE tsfx:: DESTINATION ${tsfx_cmake_dir} COMPONENT dev)
  configure_package_config_file(${tsfx_SOURCE_DIR}/cmake/tsfxConfig.cmake.in
    ${tsfx_doc}/tsfxConfig.cmake INSTALL_DESTINATION ${tsfx_cmake_dir})
  write_basic_package_version_file(${tsfx_doc}/tsfxConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${tsfx_doc}/tsfxConfig.cmake ${tsfx_doc}/tsfxConfigVersion.cmake
          DESTINATION ${tsfx_cmake_dir} COMPONENT dev)

  # The pkg-config file is written when it is installed, so that it names the
  # prefix installed into (cmake --install --prefix, or the package's /usr).
  set(TSFX_PC_PREFIX "@TSFX_PC_PREFIX@")
  configure_file(${tsfx_SOURCE_DIR}/cmake/tsfx-engine.pc.in ${tsfx_doc}/tsfx-engine.pc.in @ONLY)
  install(CODE "
    set(TSFX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${tsfx_doc}/tsfx-engine.pc.in\" \"${tsfx_doc}/pc/tsfx-engine.pc\" @ONLY)
    file(INSTALL \"${tsfx_doc}/pc/tsfx-engine.pc\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  " COMPONENT dev)
endif()
