# A whole /api/ReadMsg request, photo included, against the stand-in reader.
if(TARGET qor_service_core)
  add_executable(readmsg_bench ${CMAKE_CURRENT_LIST_DIR}/readmsg_bench.cpp)
  target_link_libraries(readmsg_bench PRIVATE qor_service_core qor_asio
    benchmark::benchmark)
  target_compile_definitions(readmsg_bench PRIVATE QOR_SIM_DIR="${QOR_SIM_OUTPUT_DIR}"
    QOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(readmsg_bench sdtapi QorIDCardAPI Kestrun WltRS QorImage)
endif()
