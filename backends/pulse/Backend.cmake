# The sound-server backend: real sound servers (PulseAudio, PipeWire's pulse server), on Linux.
if(WIN32)
  return()
endif()
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
tarvio_layer(tarvio_backend_pulse FOLDERS backends/pulse)
target_link_libraries(tarvio_backend_pulse PUBLIC tarvio_backends PkgConfig::PULSE)
list(APPEND TARVIO_BACKEND_LIBS tarvio_backend_pulse)
