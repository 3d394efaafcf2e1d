# One capture against the simulated scanner, and the image post-processing alone.
add_executable(velatrix_bench ${CMAKE_CURRENT_LIST_DIR}/velatrix_bench.cpp)
target_link_libraries(velatrix_bench PRIVATE velatrix_objects qor_sim_scanner
  $<TARGET_NAME_IF_EXISTS:qor_sim_prints> benchmark::benchmark benchmark::benchmark_main)
target_link_libraries(velatrix_bench PRIVATE qor_test_support)
