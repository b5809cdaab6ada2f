# The runtime's audio graph.
tarvio_layer(tarvio_backend_audiograph FOLDERS backends/audiograph)
target_link_libraries(tarvio_backend_audiograph PUBLIC tarvio_backends tarvio_platform)
list(APPEND TARVIO_BACKEND_LIBS tarvio_backend_audiograph)
