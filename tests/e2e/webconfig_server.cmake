# A small settings server for the browser test: the page framework on its own server with a
# settings form drawn with the widgets, save and write pages and a port check as validation.
add_executable(webconfig_server ${CMAKE_CURRENT_LIST_DIR}/webconfig_server.cpp)
target_link_libraries(webconfig_server PRIVATE web_client)
