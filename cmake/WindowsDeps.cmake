# The libraries of the Windows cross-build: opus, speexdsp, the NetEq subset and GoogleTest,
# cross-built by scripts/build-windows.sh into prefixes outside the clone (never the host's
# packages, which are Linux objects). Defines the same targets the Linux branch does.
set(TARVIO_WIN_PREFIXES "" CACHE STRING
  "Prefixes of the cross-built opus, speexdsp, NetEq and GoogleTest (made by scripts/build-windows.sh)")

function(tarvio_win_library target library header include_suffix)
  find_library(TARVIO_WIN_${target}_LIB NAMES ${library} PATHS ${TARVIO_WIN_PREFIXES}
    PATH_SUFFIXES lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(TARVIO_WIN_${target}_INCLUDE NAMES ${header} PATHS ${TARVIO_WIN_PREFIXES}
    PATH_SUFFIXES ${include_suffix} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT TARVIO_WIN_${target}_LIB OR NOT TARVIO_WIN_${target}_INCLUDE)
    message(FATAL_ERROR "No cross-built ${library} in TARVIO_WIN_PREFIXES='${TARVIO_WIN_PREFIXES}': "
                        "build the Windows program with scripts/build-windows.sh")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${TARVIO_WIN_${target}_LIB})
  target_include_directories(${target} SYSTEM INTERFACE ${TARVIO_WIN_${target}_INCLUDE})
endfunction()

tarvio_win_library(tarvio_opus opus opus.h include/opus)
# opus's own build adds -D_FORTIFY_SOURCE=2, whose checked memcpy/memset live in libssp.
set_property(TARGET tarvio_opus PROPERTY INTERFACE_LINK_LIBRARIES ssp)
tarvio_win_library(tarvio_speexdsp speexdsp speex/speex_resampler.h include)
tarvio_win_library(tarvio_neteq_lib neteq_win api/neteq/neteq.h include/tg_owt)
# NetEq's Opus decoder calls into opus and its clock into winmm: declared on the archive so
# the linker always sees them after it.
set_property(TARGET tarvio_neteq_lib PROPERTY INTERFACE_LINK_LIBRARIES tarvio_opus winmm)

add_library(tarvio_neteq INTERFACE)
target_include_directories(tarvio_neteq SYSTEM INTERFACE ${TARVIO_WIN_tarvio_neteq_lib_INCLUDE}
  ${TARVIO_WIN_tarvio_neteq_lib_INCLUDE}/../abseil)
target_compile_definitions(tarvio_neteq INTERFACE WEBRTC_WIN)
target_link_libraries(tarvio_neteq INTERFACE tarvio_neteq_lib)

# Boost and nlohmann-json come through the toolchain's -isystem folder of links; these
# stand for the host's package targets.
add_library(tarvio_header_libs INTERFACE)
add_library(Boost::headers ALIAS tarvio_header_libs)
add_library(nlohmann_json::nlohmann_json ALIAS tarvio_header_libs)

find_package(GTest CONFIG REQUIRED PATHS ${TARVIO_WIN_PREFIXES} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

# mingw-w64 has rtworkq.h but no import library for RTWorkQ.dll: make one from our export list.
set(TARVIO_RTWORKQ_IMPLIB ${CMAKE_BINARY_DIR}/librtworkq.a)
add_custom_command(OUTPUT ${TARVIO_RTWORKQ_IMPLIB}
  COMMAND ${TARVIO_DLLTOOL} -d ${CMAKE_SOURCE_DIR}/cmake/rtworkq.def -l ${TARVIO_RTWORKQ_IMPLIB}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/rtworkq.def
  COMMENT "Import library for RTWorkQ.dll")
add_custom_target(tarvio_rtworkq_implib DEPENDS ${TARVIO_RTWORKQ_IMPLIB})
add_library(tarvio_rtworkq INTERFACE)
add_dependencies(tarvio_rtworkq tarvio_rtworkq_implib)
target_link_libraries(tarvio_rtworkq INTERFACE ${TARVIO_RTWORKQ_IMPLIB})

# What the platform layer and Asio call: sockets, COM, Core Audio, SetupAPI, shell, the tray.
set(TARVIO_WIN_SYSTEM_LIBS ws2_32 mswsock ole32 oleaut32 uuid setupapi cfgmgr32 shell32 user32 advapi32 winmm ksuser avrt)
