# Cross-builds for 64-bit Windows with mingw-w64 (the -posix compilers, whose
# winpthreads give std::thread and std::mutex) and runs the test executables
# through Wine. OpenSSL, SQLite and GoogleTest come from the cross builds that
# scripts/setup-windows-toolchain.sh caches outside the clone.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VANTRY_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VANTRY_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTRY_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTRY_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VANTRY_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VANTRY_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# The cache of cross-built libraries, as the setup script lays it out.
if(DEFINED ENV{VANTRY_WINDOWS_CACHE})
  set(VANTRY_WINDOWS_CACHE "$ENV{VANTRY_WINDOWS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(VANTRY_WINDOWS_CACHE "$ENV{XDG_CACHE_HOME}/vantry-windows")
else()
  set(VANTRY_WINDOWS_CACHE "$ENV{HOME}/.cache/vantry-windows")
endif()
set(VANTRY_WINDOWS_CACHE "${VANTRY_WINDOWS_CACHE}" CACHE PATH "Cross-built OpenSSL, SQLite and GoogleTest")
get_filename_component(OPENSSL_ROOT_DIR "${VANTRY_WINDOWS_CACHE}/openssl-current" REALPATH)
get_filename_component(VANTRY_SQLITE_ROOT "${VANTRY_WINDOWS_CACHE}/sqlite-current" REALPATH)
get_filename_component(VANTRY_GTEST_ROOT "${VANTRY_WINDOWS_CACHE}/googletest-current" REALPATH)
# OpenSSL is linked statically into the DLL (see the README's Windows build).
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_FIND_ROOT_PATH /usr/${VANTRY_MINGW_TRIPLE} "${OPENSSL_ROOT_DIR}" "${VANTRY_SQLITE_ROOT}" "${VANTRY_GTEST_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ and threads run-times go into each binary, so the DLL and the
# executables need nothing beside them but Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(VANTRY_WINE NAMES wine wine64)
if(VANTRY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTRY_WINE})
endif()
