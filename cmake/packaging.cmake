# Debian packages from the install components: cpack -G DEB in the build folder makes
#   libvarniqerr6      the shared object and its documents under /usr/share/doc
#   libvarniqerr-dev   header, pkg-config file, CMake package and manual page; needs the first
# Both install under /usr whatever CMAKE_INSTALL_PREFIX is; the pc and CMake files locate
# themselves, and binaries are stripped (no build paths) and carry no run path.
set(VARNIQERR_PACKAGE_CONTACT "varniqerr maintainers <maintainers@varniqerr.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")

set(runtime_package libvarniqerr6)
set(dev_package libvarniqerr-dev)
set(package_files ${PROJECT_BINARY_DIR}/packaging)

# Each package carries a copyright file in its doc folder; the runtime one also the changelog,
# compressed as Debian wants it.
file(MAKE_DIRECTORY ${package_files})
file(ARCHIVE_CREATE OUTPUT ${package_files}/changelog.gz PATHS ${PROJECT_SOURCE_DIR}/cmake/changelog
  FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9 MTIME 0)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright ${package_files}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${runtime_package} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${dev_package} COMPONENT dev)

# The soname libvarniqerr-6.so reads as library libvarniqerr, version 6, for dpkg-shlibdeps of
# packages built against this one. (CPack adds the ldconfig calls itself.)
file(WRITE ${package_files}/shlibs "libvarniqerr 6 ${runtime_package} (>= ${PROJECT_VERSION})\n")

set(CPACK_PACKAGE_NAME varniqerr)
set(CPACK_PACKAGE_VENDOR "VARNIQ")
set(CPACK_PACKAGE_CONTACT "${VARNIQERR_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${package_files}/shlibs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The summary line of both is the project's description; these are the lines after it.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "libvarniqerr-6.so prints name: ERROR: message and name: WARNING: message lines
on standard error, each whole in one write and flushed, keeping errno.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${dev_package})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Development files of libvarniqerr-6.so: the header varniq/library_error.h, the
pkg-config file varniqerr.pc, the CMake package varniqerr (target varniq::err)
and the manual page varniqerr(3).")

include(CPack)
