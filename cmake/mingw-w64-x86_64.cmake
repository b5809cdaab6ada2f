# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix thread model, so
# std::thread and std::mutex work). Everything is linked statically: the .exe needs no DLL
# from the toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVIO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVIO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVIO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVIO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TARVIO_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TARVIO_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(TARVIO_DLLTOOL ${TARVIO_MINGW_TRIPLE}-dlltool)

# Libraries and headers only from the mingw sysroot, never the host's; programs from the host.
# The cross-built opus, speexdsp, NetEq and GoogleTest are looked up by CMakeLists.txt in the
# prefixes it is given (TARVIO_WIN_PREFIXES).
set(CMAKE_FIND_ROOT_PATH /usr/${TARVIO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level; UTF-16 ("W") Win32 calls by default; %g with two-digit exponents
# as the Microsoft runtime prints them.
set(TARVIO_WIN_DEFINES
  "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DNOMINMAX -DWIN32_LEAN_AND_MEAN -DUNICODE -D_UNICODE -D__USE_MINGW_ANSI_STDIO=1")

# Boost (Asio, Beast) and nlohmann-json are header-only and platform-neutral: reach them
# through a folder that holds only links to them, never /usr/include itself, whose Linux
# headers would shadow mingw's.
set(TARVIO_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(lib boost nlohmann)
  if(NOT EXISTS ${TARVIO_HOST_HEADERS}/${lib} AND EXISTS /usr/include/${lib})
    file(MAKE_DIRECTORY ${TARVIO_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${lib} ${TARVIO_HOST_HEADERS}/${lib} SYMBOLIC)
  endif()
endforeach()

set(CMAKE_C_FLAGS_INIT "${TARVIO_WIN_DEFINES}")
set(CMAKE_CXX_FLAGS_INIT "${TARVIO_WIN_DEFINES} -isystem ${TARVIO_HOST_HEADERS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
