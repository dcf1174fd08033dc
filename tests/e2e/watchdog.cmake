# A small service run under the process entry, once per flavour, for the watchdog tests.
foreach(flavour admin client)
  add_executable(watchdog_service_${flavour} ${CMAKE_CURRENT_LIST_DIR}/watchdog_service.cpp)
  target_link_libraries(watchdog_service_${flavour} PRIVATE foundation_${flavour})
endforeach()
