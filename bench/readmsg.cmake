# A whole /api/ReadMsg request, photo included, against the stand-in reader.
if(TARGET qor_service_core)
  find_package(Boost 1.74 REQUIRED)
  find_package(OpenSSL REQUIRED)
  add_executable(readmsg_bench ${CMAKE_CURRENT_LIST_DIR}/readmsg_bench.cpp)
  target_link_libraries(readmsg_bench PRIVATE qor_service_core Boost::boost OpenSSL::SSL OpenSSL::Crypto
    benchmark::benchmark)
  target_compile_definitions(readmsg_bench PRIVATE QOR_SIM_DIR="${QOR_SIM_OUTPUT_DIR}"
    QOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(readmsg_bench sdtapi QorIDCardAPI Kestrun WltRS QorImage)
endif()
