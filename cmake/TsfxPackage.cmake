# The Debian packages, made by cpack -G DEB from the components of
# TsfxInstall.cmake: tsfx (the programs), libtsfx-engine3.1 (the shared
# library) and libtsfx-engine-dev (what a program building against the
# engine needs). Binaries are stripped; the dependencies on the C and C++ run
# times come, with their versions, from the binaries themselves
# (dpkg-shlibdeps); the shared library's package carries a shlibs file.
#
# The maintainer field is TSFX_PACKAGE_MAINTAINER; a packager sets it (or
# DEBFULLNAME and DEBEMAIL in the environment before the first configure).
# Left alone it is a placeholder whose address (under the reserved top-level
# domain .invalid) reaches nobody.
#
# The shared library's package has an ldconfig trigger, so that dpkg runs
# ldconfig once after installing or removing any number of libraries; CPack
# also writes a postinst and a postrm calling ldconfig for every package with
# a library in /usr/lib, which lintian's override file explains.

file(STRINGS ${tsfx_SOURCE_DIR}/packaging/changelog tsfx_changelog_top LIMIT_COUNT 1)
if(NOT tsfx_changelog_top MATCHES "^tsfx \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${tsfx_changelog_top}\": its latest "
                      "entry must be for version ${PROJECT_VERSION}")
endif()

if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(tsfx_maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(tsfx_maintainer_default "TSFX authors <authors@tsfx.invalid>")
endif()
set(TSFX_PACKAGE_MAINTAINER "${tsfx_maintainer_default}" CACHE STRING
    "The Maintainer field of the Debian packages: NAME <ADDRESS>")

set(CPACK_PACKAGE_NAME tsfx)
set(CPACK_PACKAGE_VENDOR "the TSFX authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TSFX_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${tsfx_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools engine dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TSFX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# Control files get the modes Debian wants whatever the checkout's umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${TSFX_DEB_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "repair, rebuild and check the database of the host application
tsfx rebuilds a database (NAME.DAT and NAME.IX) from its data file,
keeping every live record. tsfx-check inspects one read-only and reports
what a rebuild would keep and drop.")

set(CPACK_DEBIAN_ENGINE_PACKAGE_NAME ${TSFX_DEB_ENGINE_PACKAGE})
set(CPACK_DEBIAN_ENGINE_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ENGINE_PACKAGE_CONTROL_EXTRA ${tsfx_SOURCE_DIR}/packaging/deb/triggers)
set(CPACK_COMPONENT_ENGINE_DESCRIPTION
    "ISAM engine of TSFX (shared library)
Fixed-record data files with a chain of free slots, index files with one
B-tree per key, a pool of page buffers and a before-image journal that
makes every record and key change all or nothing.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${TSFX_DEB_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${TSFX_DEB_ENGINE_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "ISAM engine of TSFX (development files)
Fixed-record data files with a chain of free slots, index files with one
B-tree per key, a pool of page buffers and a before-image journal that
makes every record and key change all or nothing.
.
This package holds the headers, the static library, the CMake package
(find_package(tsfx CONFIG), target tsfx::engine) and the pkg-config file
tsfx-engine.pc.")

include(CPack)
