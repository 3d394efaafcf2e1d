# A whole /api/ReadMsg request, photo included, against the stand-in reader.
if(TARGET qor_service_core)
  add_executable(readmsg_bench ${CMAKE_CURRENT_LIST_DIR}/readmsg_bench.cpp)
  target_link_libraries(readmsg_bench PRIVATE qor_service_core qor_test_support
    benchmark::benchmark)
  add_dependencies(readmsg_bench sdtapi QorIDCardAPI Kestrun WltRS QorImage)
endif()
