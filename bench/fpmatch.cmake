# A whole /api/GetFPMatch with two card templates against the simulated scanner.
if(TARGET qor_service_core AND TARGET QorScannerSim)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(fpmatch_bench ${CMAKE_CURRENT_LIST_DIR}/fpmatch_bench.cpp)
  target_link_libraries(fpmatch_bench PRIVATE qor_service_core qor_sim_fpprints qor_asio nlohmann_json::nlohmann_json
    qor_test_support benchmark::benchmark)
  add_dependencies(fpmatch_bench Orminth Velatrix QorScannerSim sdtapi QorIDCardAPI Kestrun WltRS QorImage)
endif()
