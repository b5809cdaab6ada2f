# The built-in backends, in the registry's order. Each backend folder declares its own layer
# in its Backend.cmake (with what it needs and the systems it builds on) and adds it to
# TARVIO_BACKEND_LIBS; this list and BackendFactory.cpp beside it are the one place that
# knows every backend folder.
set(TARVIO_BACKEND_LIBS)
foreach(backend wasapi audiograph pulse)
  include(${CMAKE_SOURCE_DIR}/backends/${backend}/Backend.cmake)
endforeach()
tarvio_layer(tarvio_backend_registry FOLDERS backends/registry)
target_link_libraries(tarvio_backend_registry PRIVATE tarvio_backends ${TARVIO_BACKEND_LIBS})
