# Helper of radcodec_test.py: encodes the encoder/decoder table, decodes each packet with the
# engine's decoder and prints both as JSON lines for comparison with an independent dissector.
add_executable(radcodec_dump ${CMAKE_CURRENT_LIST_DIR}/radcodec_dump.cpp)
target_link_libraries(radcodec_dump PRIVATE radclient)
