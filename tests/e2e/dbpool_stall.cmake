# The pool and the settings validation against servers that stop answering (a relay that goes
# silent at a chosen statement, SIGSTOPped PostgreSQL and MariaDB). Its own program: it links the
# administration flavour of the shared code.
add_executable(dbpool_stall_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/dbpool_stall_e2e.cpp)
target_link_libraries(dbpool_stall_e2e_tests PRIVATE velmoor_lib GTest::gtest GTest::gtest_main)
target_include_directories(dbpool_stall_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
use_test_code_settings(dbpool_stall_e2e_tests)
target_compile_definitions(dbpool_stall_e2e_tests PRIVATE BINARY_DIR="${PROJECT_BINARY_DIR}")
gtest_discover_tests(dbpool_stall_e2e_tests TEST_PREFIX "e2e." DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 LABELS e2e COST 50)
