# The administration server's settings pages on a server of their own, for the browser test.
add_executable(velmoor_pages_server ${CMAKE_CURRENT_LIST_DIR}/velmoor_pages_server.cpp)
target_link_libraries(velmoor_pages_server PRIVATE velmoor_lib)
