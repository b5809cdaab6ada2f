# Targets of the Windows cross-build (included by CMakeLists.txt when WIN32).
#
# tarvio_platform_sim    the virtual device world (Core Audio and AudioGraph), for the tests
#                        (defined with the other layers in CMakeLists.txt)
# tarvio_platform_win32  platform/win32: the real Windows services, for the product
# tarvio-bridge.exe      the layers with platform/win32 and the resources (icons, manifest, version)
# test_<folder>.exe      the layers with the virtual world and platform/win32's other services

# Test files that exercise Linux-only services (signals, sysfs, /proc, the sound server) or
# need them; the tray tests drive the Linux headless tray host.
set(TARVIO_WIN_LINUX_ONLY_TESTS
  "/tests/platform/StopSignalsTest\\.cpp$|/tests/serial/SysfsPortSourceTest\\.cpp$|/tests/engine/ThreadNamesTest\\.cpp$|/tests/server/ServerThreadsTest\\.cpp$|/tests/tray/|/tests/pulse/")

file(GLOB_RECURSE TARVIO_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/win32/*.cpp)
if(NOT TARVIO_WIN32_SOURCES)
  message(STATUS "platform/win32 has no sources: building the unit tests only, not tarvio-bridge.exe")
  set(TARVIO_TEST_PLATFORM tarvio_platform_sim)
  return()
endif()

# Two libraries, so each file is compiled once: the OS services (process, serial ports, tray,
# text conversion), which the tests use too, and the device layer (Core Audio, RTWorkQ and the
# factory that hands them out), which only the product links: the tests keep the virtual world.
set(TARVIO_WIN32_SYSTEM_LINK tarvio_rtworkq ${TARVIO_WIN_SYSTEM_LIBS})
set(TARVIO_WIN32_DEVICE_REGEX "/platform/win32/(coreaudio|audiograph)/|/platform/win32/[^/]*(CoreAudio|Rtwq|AsyncCallback|WorkQueue|Wasapi|Mmdevice|AudioClient|Endpoint|DeviceEnumerator|RenderService|CaptureService|Notification|Event)[^/]*\\.cpp$")

# Both see platform/win32 and the platform interfaces, nothing above them.
tarvio_layer(tarvio_platform_win32_services FOLDERS platform/win32 EXCLUDE "${TARVIO_WIN32_DEVICE_REGEX}")
target_link_libraries(tarvio_platform_win32_services PUBLIC tarvio_platform ${TARVIO_WIN32_SYSTEM_LINK})
set(TARVIO_TEST_PLATFORM tarvio_platform_sim tarvio_platform_win32_services)

tarvio_layer(tarvio_platform_win32 FOLDERS platform/win32 ONLY "${TARVIO_WIN32_DEVICE_REGEX}")
target_link_libraries(tarvio_platform_win32 PUBLIC tarvio_platform_win32_services tarvio_platform ${TARVIO_WIN32_SYSTEM_LINK})

# Icons (drawn at build time, 16 to 256 px), the application manifest (asInvoker, per-monitor
# DPI awareness, UTF-8 code page) and the version record, compiled into the .exe by windres.
find_program(TARVIO_PYTHON3 python3 REQUIRED)
set(TARVIO_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(TARVIO_ICONS ${TARVIO_ICON_DIR}/program.ico ${TARVIO_ICON_DIR}/tray-dark-taskbar.ico
  ${TARVIO_ICON_DIR}/tray-light-taskbar.ico)
add_custom_command(OUTPUT ${TARVIO_ICONS}
  COMMAND ${TARVIO_PYTHON3} ${CMAKE_SOURCE_DIR}/app/resources/make_icons.py ${TARVIO_ICON_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/app/resources/make_icons.py
  COMMENT "Drawing the program and tray icons")
set(TARVIO_MANIFEST ${CMAKE_BINARY_DIR}/tarvio-bridge.manifest)
configure_file(${CMAKE_SOURCE_DIR}/app/resources/tarvio-bridge.manifest.in ${TARVIO_MANIFEST} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/app/resources/tarvio-bridge.rc.in ${CMAKE_BINARY_DIR}/tarvio-bridge.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/tarvio-bridge.rc PROPERTIES
  OBJECT_DEPENDS "${TARVIO_ICONS};${TARVIO_MANIFEST}")

# A GUI-subsystem program with an ordinary main(): no console unless console mode attaches one.
# AudioGraph comes from platform/win32/audiograph (hand-declared WinRT interfaces, combase
# loaded at run time); the test programs keep the simulated AudioGraph.
add_executable(tarvio-bridge WIN32 app/main.cpp ${CMAKE_BINARY_DIR}/tarvio-bridge.rc)
target_link_libraries(tarvio-bridge PRIVATE tarvio_app)
set_target_properties(tarvio-bridge PROPERTIES TARVIO_PLATFORM tarvio_platform_win32)

# The program ships without its symbol table (about 7 MB -> 3 MB). The symbols stay beside
# it in tarvio-bridge.exe.debug, which debuggers find through the debug link in the .exe.
find_program(TARVIO_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)
add_custom_command(TARGET tarvio-bridge POST_BUILD
  COMMAND ${TARVIO_OBJCOPY} --only-keep-debug tarvio-bridge.exe tarvio-bridge.exe.debug
  COMMAND ${TARVIO_OBJCOPY} --strip-all --add-gnu-debuglink=tarvio-bridge.exe.debug tarvio-bridge.exe
  WORKING_DIRECTORY $<TARGET_FILE_DIR:tarvio-bridge>
  BYPRODUCTS ${CMAKE_BINARY_DIR}/tarvio-bridge.exe.debug
  COMMENT "Moving the symbols of tarvio-bridge.exe to tarvio-bridge.exe.debug"
  VERBATIM)
