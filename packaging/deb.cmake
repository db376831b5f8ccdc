# Debian packages made by CPack, one per install component:
#   runtime          -> libhxnbdmig0
#   dev              -> libhxnbdmig-dev
#   host             -> hxnbdmig
#   reference-tools  -> hxnbdmig-reference-tools
# A component that has no install rules in this tree is left out, so the
# packages can be made before the host command and the tools exist.
#
#   cmake -S . -B build/package -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build/package && (cd build/package && cpack -G DEB)

set(HXNBDMIG_DEB_RELEASE 1)
set(HXNBDMIG_RUNTIME_PKG libhxnbdmig0)
set(HXNBDMIG_DEV_PKG libhxnbdmig-dev)
set(HXNBDMIG_HOST_PKG hxnbdmig)
set(HXNBDMIG_TOOLS_PKG hxnbdmig-reference-tools)
set(HXNBDMIG_DEB_VERSION "${PROJECT_VERSION}-${HXNBDMIG_DEB_RELEASE}")
# Debian's own files of the packages.
set(HXNBDMIG_DEB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/debian)

get_cmake_property(_hxnbdmig_declared COMPONENTS)
set(CPACK_COMPONENTS_ALL)
foreach(_c runtime dev host reference-tools)
  if(_c IN_LIST _hxnbdmig_declared)
    list(APPEND CPACK_COMPONENTS_ALL ${_c})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libhxnbdmig)
set(CPACK_PACKAGE_VENDOR "libhxnbdmig developers")
# Whoever builds packages to distribute names themselves here.
set(HXNBDMIG_DEB_MAINTAINER "libhxnbdmig developers <libhxnbdmig@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${HXNBDMIG_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Packages install to /usr, where the library finds its tools; the staging
# goes through DESTDIR so that installed files name /usr, not the stage.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# Every package has the build's architecture: the reference tools hold
# compiled helpers as well as scripts.
execute_process(COMMAND dpkg --print-architecture
  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${HXNBDMIG_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs of the host and reference-tools packages that link the library
# find it in the build tree; their dependency on it is written out below.
get_target_property(_hxnbdmig_libdir hxnbdmig LIBRARY_OUTPUT_DIRECTORY)
if(NOT _hxnbdmig_libdir)
  set(_hxnbdmig_libdir ${CMAKE_BINARY_DIR})
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_hxnbdmig_libdir})
# The runtime package carries a shlibs file, so that packages built against
# it depend on libhxnbdmig0 (>= the version they were built with).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# runtime
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${HXNBDMIG_RUNTIME_PKG})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# ldconfig runs through dpkg's trigger, not from maintainer scripts: the
# ones CPack writes for a library in /usr/lib are taken out again after
# the packages are made (deb-no-ldconfig-scripts.cmake).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${HXNBDMIG_DEB_DIR}/runtime/triggers)
set(CPACK_HXNBDMIG_TRIGGERED_PACKAGE ${HXNBDMIG_RUNTIME_PKG})
set(CPACK_POST_BUILD_SCRIPTS
  ${CMAKE_CURRENT_SOURCE_DIR}/deb-no-ldconfig-scripts.cmake)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS ${HXNBDMIG_TOOLS_PKG})
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"shared library that turns OS containers into virtual machine disks
libhxnbdmig is loaded by a host migration application.  For one container
it asks a disk calculator for the sizes of the root disk and of up to four
additional disk images, then has a set of scripts take a snapshot, copy
every disk onto an NBD endpoint that the host names, write a boot loader,
install packages and remove the snapshot, relaying what they print to the
host's log and progress callbacks.

The calculator and the scripts are run from fixed paths; the platform
provides them, or installs ${HXNBDMIG_TOOLS_PKG}.")

# dev
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${HXNBDMIG_DEV_PKG})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${HXNBDMIG_RUNTIME_PKG} (= ${HXNBDMIG_DEB_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
"development files of libhxnbdmig
The public header libhxnbdmig.h, the libhxnbdmig.so link, the pkg-config
file hxnbdmig.pc, the CMake package hxnbdmig (imported target
hxnbdmig::hxnbdmig) and the libhxnbdmig(3) manual page, for building host
applications that drive a container migration through libhxnbdmig.")

# host
set(CPACK_DEBIAN_HOST_PACKAGE_NAME ${HXNBDMIG_HOST_PKG})
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS
  "${HXNBDMIG_RUNTIME_PKG} (>= ${HXNBDMIG_DEB_VERSION})")
set(CPACK_COMPONENT_HOST_DESCRIPTION
"command that migrates an OS container to virtual machine disks over NBD
hxnbdmig drives libhxnbdmig from the command line: it queries the disks of
a container, assigns their NBD endpoints, runs the transfer and reports
its progress.")

# reference-tools
set(CPACK_DEBIAN_REFERENCE-TOOLS_PACKAGE_NAME ${HXNBDMIG_TOOLS_PKG})
set(CPACK_DEBIAN_REFERENCE-TOOLS_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_REFERENCE-TOOLS_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_REFERENCE-TOOLS_PACKAGE_ENHANCES ${HXNBDMIG_RUNTIME_PKG})
# nbdinfo and nbdfuse; mke2fs and e2fsck; qemu-img for the additional
# disks' copies; rsync, sfdisk, grub-mkimage and fusermount3 for the
# conversion of the root disk.
set(CPACK_DEBIAN_REFERENCE-TOOLS_PACKAGE_DEPENDS
  "libnbd-bin, e2fsprogs, qemu-utils, rsync, fdisk, grub-common, fuse3")
set(CPACK_DEBIAN_REFERENCE-TOOLS_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_COMPONENT_REFERENCE-TOOLS_DESCRIPTION
"reference disk calculator and migration scripts for libhxnbdmig
disksizer and the scripts xfer_snapshot, xfer, xfer_multidisk and dropsrc
at the paths that libhxnbdmig runs (/usr/bin/disksizer and
/usr/share/libhxnbdmig/), the sandbox the scripts run the guest's
commands in and the tree copier they run
(/usr/libexec/libhxnbdmig/sandbox, /usr/libexec/libhxnbdmig/treecopy).

This package is optional: a platform that ships its own calculator and
scripts does not install it.")

# Debian's files of every package: in /usr/share/doc/PACKAGE/ the
# copyright and the changelog of the packaging (packaging/debian/), whose
# latest entry must name the version being packaged; lintian's overrides.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${HXNBDMIG_DEB_DIR}/changelog)
file(STRINGS ${HXNBDMIG_DEB_DIR}/changelog _hxnbdmig_changelog_top
  LIMIT_COUNT 1)
if(NOT _hxnbdmig_changelog_top MATCHES "^libhxnbdmig \\(${HXNBDMIG_DEB_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with "
    "'${_hxnbdmig_changelog_top}': add an entry for ${HXNBDMIG_DEB_VERSION}")
endif()
set(HXNBDMIG_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${HXNBDMIG_CHANGELOG_GZ}
  COMMAND gzip -9n -c ${HXNBDMIG_DEB_DIR}/changelog > ${HXNBDMIG_CHANGELOG_GZ}
  DEPENDS ${HXNBDMIG_DEB_DIR}/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(hxnbdmig_changelog ALL DEPENDS ${HXNBDMIG_CHANGELOG_GZ})
foreach(_c IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${_c} _C)
  install(FILES ${HXNBDMIG_DEB_DIR}/copyright ${HXNBDMIG_CHANGELOG_GZ}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_C}_PACKAGE_NAME}
    COMPONENT ${_c})
  install(FILES ${HXNBDMIG_DEB_DIR}/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ${CPACK_DEBIAN_${_C}_PACKAGE_NAME}
    COMPONENT ${_c})
endforeach()

include(CPack)
