# The server the HTTP load test (and the HTTP benchmark driver) runs against.
add_executable(httpd_loadserver ${CMAKE_CURRENT_LIST_DIR}/httpd_loadserver.cpp)
target_link_libraries(httpd_loadserver PRIVATE web_client)
# Without wrk on the machine the load test reports itself skipped.
set_tests_properties(e2e.httpd_load_test PROPERTIES SKIP_RETURN_CODE 77)
