# A whole /api/ReadMsg request, photo included, against the stand-in reader.
if(TARGET qor_service_core)
  add_executable(readmsg_bench ${CMAKE_CURRENT_LIST_DIR}/readmsg_bench.cpp)
  target_link_libraries(readmsg_bench PRIVATE qor_service_core qor_test_support
    benchmark::benchmark)
  add_dependencies(readmsg_bench sdtapi QorIDCardAPI Kestrun WltRS QorImage)
endif()

# /api/ReadMsg of whole QorCard programs of one or more build folders, 1 and 8 clients.
if(TARGET QorCard)
  add_executable(readmsg_clients ${CMAKE_CURRENT_LIST_DIR}/readmsg_clients.cpp)
  target_link_libraries(readmsg_clients PRIVATE qor_test_support)
  add_dependencies(readmsg_clients QorCard sdtapi QorIDCardAPI Kestrun WltRS QorImage)
endif()
