# Feature extraction and quality scoring through the FP_ exports on the shared prints.
if(TARGET Orminth AND TARGET orminth_greyimage)
  add_executable(orminth_extract_bench ${CMAKE_CURRENT_LIST_DIR}/orminth_extract_bench.cpp)
  target_link_libraries(orminth_extract_bench PRIVATE Orminth orminth_greyimage
    benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(orminth_extract_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(orminth_extract_bench PRIVATE qor_test_support)
endif()
