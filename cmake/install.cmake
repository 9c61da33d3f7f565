# Installation and packaging: the header, the library with its SONAME, the
# host program with its manual page, a CMake package (find_package(Vantry)
# gives Vantry::vantryserver), a pkg-config file, and the Debian packages
# (cmake/debian_packages.cmake, through CPack).
#
# Every rule names the component, and so the Debian package, it belongs to:
#   runtime      libvantryserver0     the shared library and its SONAME link
#   development  libvantryserver-dev  header, unversioned link, CMake package, pkg-config file
#   host         vantry-host          the program and its manual page
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(vantryserver PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  PUBLIC_HEADER ${CMAKE_SOURCE_DIR}/include/vantryserver.h)
target_include_directories(vantryserver INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_library(Vantry::vantryserver ALIAS vantryserver)

# An installed vantry-host finds the installed library beside it, wherever
# the prefix is; in the build folder it falls back to the built one. On
# Windows the DLL lies in bin/ beside the program (as in the Windows
# package), and it is looked for there first: the built one's path names a
# folder of the build machine.
if(TARGET vantry-host)
  if(WIN32)
    set(vantry_installed_library ${CMAKE_INSTALL_FULL_BINDIR}/vantryserver${CMAKE_SHARED_LIBRARY_SUFFIX})
  else()
    set(vantry_installed_library
      ${CMAKE_INSTALL_FULL_LIBDIR}/${CMAKE_SHARED_LIBRARY_PREFIX}vantryserver${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
  endif()
  file(RELATIVE_PATH vantry_library_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${vantry_installed_library})
  target_compile_definitions(vantry-host PRIVATE VANTRY_INSTALLED_LIBRARY="${vantry_library_from_bin}")
endif()

# A shared library is not a program: read-only for all (Debian's rule too).
install(TARGETS vantryserver EXPORT VantryTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
if(TARGET vantry-host)
  install(TARGETS vantry-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
endif()

set(vantry_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Vantry)
install(EXPORT VantryTargets NAMESPACE Vantry:: DESTINATION ${vantry_cmake_dir} COMPONENT development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VantryConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VantryConfig.cmake INSTALL_DESTINATION ${vantry_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VantryConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VantryConfig.cmake ${CMAKE_BINARY_DIR}/VantryConfigVersion.cmake
  DESTINATION ${vantry_cmake_dir} COMPONENT development)

# The Windows install is the DLL, its import library, the header and the
# CMake package; pkg-config and the Debian packages are for the POSIX build.
if(WIN32)
  return()
endif()

file(RELATIVE_PATH vantry_prefix_from_pc ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_SOURCE_DIR}/cmake/vantryserver.pc.in ${CMAKE_BINARY_DIR}/vantryserver.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vantryserver.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

# The manual page: its options, commands and description come from the
# program's own --help, so the two never disagree, its other sections from
# cmake/vantry-host.1.in; and installed compressed (gzip -9n: the same bytes at every
# build), as man finds it; a cross build cannot run the program and installs none.
if(TARGET vantry-host AND NOT CMAKE_CROSSCOMPILING)
  find_program(VANTRY_GZIP gzip REQUIRED)
  set(vantry_man_page ${CMAKE_BINARY_DIR}/vantry-host.1)
  add_custom_command(OUTPUT ${vantry_man_page}.gz
    COMMAND ${CMAKE_COMMAND} -DHOST=$<TARGET_FILE:vantry-host> -DOUTPUT=${vantry_man_page}
            -DTEMPLATE=${CMAKE_SOURCE_DIR}/cmake/vantry-host.1.in -DVERSION=${PROJECT_VERSION}
            -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    COMMAND ${VANTRY_GZIP} -9nf ${vantry_man_page}
    DEPENDS vantry-host ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake ${CMAKE_SOURCE_DIR}/cmake/vantry-host.1.in
    COMMENT "Manual page of vantry-host from its --help")
  add_custom_target(vantry-host-man ALL DEPENDS ${vantry_man_page}.gz)
  install(FILES ${vantry_man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT host)
endif()

include(${CMAKE_SOURCE_DIR}/cmake/debian_packages.cmake)
