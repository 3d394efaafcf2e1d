# WSQ compression and decompression of a 256 x 360 print.
if(TARGET orminth_algo AND TARGET orminth_greyimage)
  add_executable(orminth_wsq_bench ${CMAKE_CURRENT_LIST_DIR}/orminth_wsq_bench.cpp)
  target_link_libraries(orminth_wsq_bench PRIVATE orminth_algo orminth_greyimage
    benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(orminth_wsq_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(orminth_wsq_bench PRIVATE qor_test_support)
endif()
