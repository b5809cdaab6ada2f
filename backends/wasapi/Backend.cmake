# WASAPI in its three modes (exclusive, shared, low-latency shared) on the platform's core audio.
tarvio_layer(tarvio_backend_wasapi FOLDERS backends/wasapi)
target_link_libraries(tarvio_backend_wasapi PUBLIC tarvio_backends tarvio_platform)
list(APPEND TARVIO_BACKEND_LIBS tarvio_backend_wasapi)
