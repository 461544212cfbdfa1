# What `cmake --install` puts where (GNUInstallDirs): the shared library with
# its SONAME link, the public headers (version.h made from the project's
# version) and nothing else of the sources, the command-line host with its
# manual page, the CMake package (corvane::corvane), corvane.pc, and each
# package's copyright and changelog under share/doc. `cpack -G DEB` makes
# Debian packages of that same tree: libcorvane0 (the library),
# libcorvane-dev (headers, link, package files) and corvane-merge; they are
# made for /usr only (configure with -DCMAKE_INSTALL_PREFIX=/usr), where
# GNUInstallDirs puts the libraries in the multiarch folder.
include(CMakePackageConfigHelpers)

set(CORVANE_MAINTAINER "The corvane developers <developers@corvane.example>"
  CACHE STRING "The Debian packages' maintainer, as \"Name <address>\"")
set(CORVANE_PACKAGE_FILES ${PROJECT_BINARY_DIR}/package)

set(CORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/corvane)

install(TARGETS corvane EXPORT corvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/corvane
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(FILES ${CORVANE_GENERATED_INCLUDE}/corvane/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane COMPONENT dev)
install(EXPORT corvaneTargets NAMESPACE corvane::
  DESTINATION ${CORVANE_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/corvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/corvaneConfig.cmake INSTALL_DESTINATION ${CORVANE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/corvaneConfig.cmake
  ${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake
  DESTINATION ${CORVANE_CMAKE_DIR} COMPONENT dev)

# corvane.pc finds its prefix from its own folder, so the tree can be
# installed under any prefix (or unpacked from the package) and moved.
file(RELATIVE_PATH CORVANE_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH CORVANE_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH CORVANE_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
string(REGEX REPLACE "/$" "" CORVANE_PC_TO_PREFIX "${CORVANE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane.pc.in ${PROJECT_BINARY_DIR}/corvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvane.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Files made compressed as Debian wants them (gzip -9, no name or time
# stamp inside, so the same sources give the same bytes).
function(corvane_gzip input output)
  execute_process(COMMAND gzip -9nc ${input} OUTPUT_FILE ${output} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot compress ${input}")
  endif()
endfunction()

if(TARGET corvane-merge)
  # Under /usr the library is in the loader's own search path; elsewhere the
  # host finds it beside it, under any prefix. (Debian refuses a search path
  # built into a packaged program.)
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(corvane-merge PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  endif()
  install(TARGETS corvane-merge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  set(VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/tools/corvane-merge.1 ${CORVANE_PACKAGE_FILES}/corvane-merge.1 @ONLY)
  corvane_gzip(${CORVANE_PACKAGE_FILES}/corvane-merge.1 ${CORVANE_PACKAGE_FILES}/corvane-merge.1.gz)
  install(FILES ${CORVANE_PACKAGE_FILES}/corvane-merge.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()

# The copyright file names the licence and carries its text (Debian's
# machine-readable format, where the MIT licence is called Expat); the
# changelog is the native package's, compressed.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${licence}")
set(licence_holders "${CMAKE_MATCH_1}")
string(FIND "${licence}" "Permission is hereby granted" terms_start)
string(SUBSTRING "${licence}" ${terms_start} -1 licence_terms)
string(REGEX REPLACE "\n+$" "" licence_terms "${licence_terms}")
string(REPLACE "\n\n" "\n.\n" licence_terms "${licence_terms}")
string(REPLACE "\n" "\n " licence_terms "${licence_terms}")
file(WRITE ${CORVANE_PACKAGE_FILES}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: corvane\n"
  "Upstream-Contact: ${CORVANE_MAINTAINER}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${licence_holders}\n"
  "License: Expat\n"
  " ${licence_terms}\n")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian-changelog.in ${CORVANE_PACKAGE_FILES}/changelog @ONLY)
corvane_gzip(${CORVANE_PACKAGE_FILES}/changelog ${CORVANE_PACKAGE_FILES}/changelog.gz)
# Each package carries both in its own folder under share/doc.
foreach(component_package lib:libcorvane0 dev:libcorvane-dev tool:corvane-merge)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CORVANE_PACKAGE_FILES}/copyright ${CORVANE_PACKAGE_FILES}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The library package tells dpkg to run ldconfig once it is unpacked or gone
# (the trigger); cpack's own scripts that call ldconfig are taken out of the
# package once it is made (cmake/deb-drop-ldconfig-scripts.cmake).
file(WRITE ${CORVANE_PACKAGE_FILES}/triggers "activate-noawait ldconfig\n")

set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CORVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVANE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Checked when cpack runs: a tree configured for another prefix would put
# the libraries outside the multiarch folder.
set(CORVANE_CONFIGURED_PREFIX ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-options.cmake.in
  ${PROJECT_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackOptions.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(corvane_common_description
"corvane merges one chat app's SQLite database (a newer backup, say) into
another of the same app, so that the destination also holds every message,
chat, contact and attachment record of the source that it lacked. It knows
iOS Messages (sms.db), WhatsApp chat stores (ChatStorage.sqlite), WeChat
messages with their contacts, and WeChat session lists. A merge runs in one
transaction on the destination: a merge that fails or is stopped leaves the
destination as it was.")
set(CPACK_DEBIAN_LIB_DESCRIPTION
"merges chat app SQLite databases - shared library
${corvane_common_description}

This package holds the shared library.")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"merges chat app SQLite databases - development files
${corvane_common_description}

This package holds the headers, the linker's link to the library, the CMake
package (find_package(corvane)) and the pkg-config file (corvane.pc) that a
host program builds with.")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
"merges chat app SQLite databases - command line
${corvane_common_description}

This package holds corvane-merge, which merges one pair of databases from
the command line, checking first that each file is a database of the kind
asked for, and says what the destination gained.")
set(CPACK_COMPONENTS_ALL lib dev tool)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The SONAME keeps the interface: any later 0.x release will do.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libcorvane0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CORVANE_PACKAGE_FILES}/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-drop-ldconfig-scripts.cmake)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcorvane-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libcorvane0 (= ${PROJECT_VERSION}), liblog4cpp5-dev, pkgconf | pkg-config")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME corvane-merge)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the host's libcorvane.so.0 in the build tree; its
# package is named just below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libcorvane0 (= ${PROJECT_VERSION})")
include(CPack)
