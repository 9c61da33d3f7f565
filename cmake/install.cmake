# Installation and packaging: the header, the library with its SONAME, the
# host program with its manual page, a CMake package (find_package(Vantry)
# gives Vantry::vantryserver), a pkg-config file, and a Debian package
# through CPack (cpack -G DEB).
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
# the prefix is; in the build folder it falls back to the built one. (The
# Windows build has no vantry-host yet, and its DLL lies in bin/ beside
# whatever loads it.)
if(TARGET vantry-host)
  file(RELATIVE_PATH vantry_library_from_bin
    ${CMAKE_INSTALL_FULL_BINDIR}
    ${CMAKE_INSTALL_FULL_LIBDIR}/${CMAKE_SHARED_LIBRARY_PREFIX}vantryserver${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR})
  target_compile_definitions(vantry-host PRIVATE VANTRY_INSTALLED_LIBRARY="${vantry_library_from_bin}")
endif()

install(TARGETS vantryserver EXPORT VantryTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET vantry-host)
  install(TARGETS vantry-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(vantry_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Vantry)
install(EXPORT VantryTargets NAMESPACE Vantry:: DESTINATION ${vantry_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VantryConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VantryConfig.cmake INSTALL_DESTINATION ${vantry_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VantryConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VantryConfig.cmake ${CMAKE_BINARY_DIR}/VantryConfigVersion.cmake
  DESTINATION ${vantry_cmake_dir})

# The Windows install is the DLL, its import library, the header and the
# CMake package; pkg-config and the Debian package are for the POSIX build.
if(WIN32)
  return()
endif()

file(RELATIVE_PATH vantry_prefix_from_pc ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_SOURCE_DIR}/cmake/vantryserver.pc.in ${CMAKE_BINARY_DIR}/vantryserver.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vantryserver.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The manual page is made from the program's own --help, so the two never
# disagree; a cross build cannot run the program and installs none.
if(TARGET vantry-host AND NOT CMAKE_CROSSCOMPILING)
  set(vantry_man_page ${CMAKE_BINARY_DIR}/vantry-host.1)
  add_custom_command(OUTPUT ${vantry_man_page}
    COMMAND ${CMAKE_COMMAND} -DHOST=$<TARGET_FILE:vantry-host> -DOUTPUT=${vantry_man_page}
            -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS vantry-host ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Manual page of vantry-host from its --help")
  add_custom_target(vantry-host-man ALL DEPENDS ${vantry_man_page})
  install(FILES ${vantry_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME vantry)
set(CPACK_PACKAGE_VENDOR "Vantry")
set(CPACK_PACKAGE_CONTACT "Vantry developers <vantry@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NFS version 3 file-server library for host applications, with a reference host program")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
