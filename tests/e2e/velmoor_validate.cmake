# The administration server's write action and data-source pages against real peers
# (PostgreSQL, MariaDB, slapd) on loopback, with a private hosts file in a mount namespace.
# Its own program: it links the administration flavour of the shared code.
add_executable(velmoor_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/velmoor_validate_e2e.cpp)
target_link_libraries(velmoor_e2e_tests PRIVATE velmoor_lib GTest::gtest)
target_include_directories(velmoor_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
use_test_code_settings(velmoor_e2e_tests)
gtest_discover_tests(velmoor_e2e_tests TEST_PREFIX "e2e." DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 LABELS e2e COST 50)
