# The three Debian packages, made by CPack's DEB generator from the install
# rules' components (scripts/build-packages.sh DIR configures a build for it
# and leaves the .deb files in DIR). Only a build for the prefix /usr, where
# GNUInstallDirs gives the multiarch library folder, makes them.
option(VANTRY_DEBIAN_PACKAGES "Configure the build for the Debian packages (prefix /usr; cpack -G DEB)" OFF)
if(NOT VANTRY_DEBIAN_PACKAGES)
  return()
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR NOT CMAKE_LIBRARY_ARCHITECTURE)
  message(FATAL_ERROR "VANTRY_DEBIAN_PACKAGES needs -DCMAKE_INSTALL_PREFIX=/usr on a multiarch system "
                      "(CMAKE_LIBRARY_ARCHITECTURE is '${CMAKE_LIBRARY_ARCHITECTURE}')")
endif()

set(vantry_deb_revision 1)
set(vantry_deb_version ${PROJECT_VERSION}-${vantry_deb_revision})
# The Maintainer field names the people who answer for the packages; only
# their owners can give it, so the build takes it as a setting
# (scripts/build-packages.sh passes $VANTRY_DEB_MAINTAINER) and the default
# says so instead of inventing an address (example.org is reserved for examples and is nobody's).
set(VANTRY_DEB_MAINTAINER "Vantry package owners <set-VANTRY_DEB_MAINTAINER@example.org>" CACHE STRING
    "Maintainer field of the Debian packages: \"Name <address>\" of whoever answers for them")
set(vantry_deb_maintainer "${VANTRY_DEB_MAINTAINER}")
set(vantry_deb_components runtime development host)
set(vantry_deb_packages libvantryserver0 libvantryserver-dev vantry-host)

# The changelog is written by hand; its newest entry must be the version packaged.
set(vantry_changelog ${CMAKE_SOURCE_DIR}/cmake/debian/changelog)
file(STRINGS ${vantry_changelog} vantry_changelog_top LIMIT_COUNT 1)
if(NOT vantry_changelog_top MATCHES "^vantry \\(${vantry_deb_version}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the newest entry is not version ${vantry_deb_version}: "
                      "'${vantry_changelog_top}'")
endif()
set(vantry_deb_docs ${CMAKE_BINARY_DIR}/debian)
configure_file(${vantry_changelog} ${vantry_deb_docs}/changelog.Debian COPYONLY)
add_custom_command(OUTPUT ${vantry_deb_docs}/changelog.Debian.gz
  COMMAND ${VANTRY_GZIP} -9nkf ${vantry_deb_docs}/changelog.Debian
  DEPENDS ${vantry_deb_docs}/changelog.Debian
  COMMENT "changelog.Debian.gz")
add_custom_target(vantry-debian-changelog ALL DEPENDS ${vantry_deb_docs}/changelog.Debian.gz)

# lintian's notes that are no fault of the library, each with its reason.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/libvantryserver0.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME libvantryserver0 COMPONENT runtime)

# Each package has its own usr/share/doc/<package> with the copyright and the changelog.
foreach(component package IN ZIP_LISTS vantry_deb_components vantry_deb_packages)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${vantry_deb_docs}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# strip leaves the compilers' version notes (.comment), which nothing reads
# at run time; they go after the install rules' strip.
find_program(VANTRY_OBJCOPY NAMES objcopy REQUIRED)
set(vantry_deb_binary_components runtime host)
set(vantry_deb_binaries ${CMAKE_INSTALL_LIBDIR}/libvantryserver.so.${PROJECT_VERSION} ${CMAKE_INSTALL_BINDIR}/vantry-host)
foreach(component installed IN ZIP_LISTS vantry_deb_binary_components vantry_deb_binaries)
  install(CODE "execute_process(COMMAND ${VANTRY_OBJCOPY} --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${installed}\" COMMAND_ERROR_IS_FATAL ANY)" COMPONENT ${component})
endforeach()

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantry)
set(CPACK_PACKAGE_VENDOR "Vantry")
set(CPACK_PACKAGE_CONTACT "${vantry_deb_maintainer}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${vantry_deb_components})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${vantry_deb_revision})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${vantry_deb_maintainer}")
set(CPACK_DEBIAN_PACKAGE_SOURCE vantry)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Programs built against 0.1.0 run on any later 0.x: the SONAME changes when that stops.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvantryserver0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The dynamic linker's cache is renewed by dpkg's ldconfig trigger. (CPack
# also writes a postinst and postrm that call ldconfig for a library below
# /usr/lib, and offers no switch to leave them out; lintian warns of them.)
# The symbols file lists the twelve exports, from the one list the linker
# uses (src/host/exports.map), with the version that brought each: every
# one came with the first version.
file(READ ${CMAKE_SOURCE_DIR}/src/host/exports.map vantry_exports_map)
string(REGEX MATCH "global:([^}]*)local:" vantry_exports_global "${vantry_exports_map}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" vantry_exports "${CMAKE_MATCH_1}")
list(SORT vantry_exports)
string(CONCAT vantry_symbols "libvantryserver.so.${PROJECT_VERSION_MAJOR} libvantryserver${PROJECT_VERSION_MAJOR} #MINVER#\n"
                     "* Build-Depends-Package: libvantryserver-dev\n")
foreach(symbol IN LISTS vantry_exports)
  string(APPEND vantry_symbols " ${symbol}@Base 0.1.0\n")
endforeach()
file(WRITE ${vantry_deb_docs}/symbols "${vantry_symbols}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers ${vantry_deb_docs}/symbols)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"NFS version 3 file-server library for host applications
Vantry serves a folder, and single files or folders added while it runs, to
one NFS version 3 client (with MOUNT and PORTMAP) over TCP inside TLS 1.2,
admitting only clients whose certificate fingerprints the host allowed.
A host drives it through twelve C functions and hears of connections and
mounts through a callback.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvantryserver-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libvantryserver0 (= ${vantry_deb_version})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"NFS version 3 file-server library for host applications (development files)
Vantry serves a folder, and single files or folders added while it runs, to
one NFS version 3 client over TCP inside TLS 1.2.
.
This package holds what a host is built with: the header vantryserver.h,
the link libvantryserver.so, the CMake package (find_package(Vantry)) and
the pkg-config file vantryserver.pc.")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME vantry-host)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION net)
# It loads the library at run time, so no linker record names it.
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "libvantryserver0 (= ${vantry_deb_version})")
# The start-up lines it prints run socat (or stunnel with the configuration
# it writes) and nfs-ls: with TLS on, a user needs a tunnel and a client to
# use it at all, so those are recommended (installed by default); stunnel is
# the other way to the same end.
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS "socat, libnfs-utils")
set(CPACK_DEBIAN_HOST_PACKAGE_SUGGESTS "stunnel4")
set(CPACK_COMPONENT_HOST_DESCRIPTION
"serve folders to an NFS version 3 client through the Vantry library
vantry-host is the reference host program of the Vantry library: it serves
the files and folders it is given to one NFS version 3 client, inside TLS 1.2
with pinned certificate fingerprints, prints each event, and takes share,
unshare, allow and quit on standard input.")

include(CPack)
