# FP_FeatureMatch: comparisons per second on synthetic templates, and on templates extracted from
# the shared test prints when the build has the image reader.
add_executable(orminth_match_bench ${CMAKE_CURRENT_LIST_DIR}/orminth_match_bench.cpp)
target_link_libraries(orminth_match_bench PRIVATE Orminth orminth_algo benchmark::benchmark)
target_link_libraries(orminth_match_bench PRIVATE qor_test_support)
# The image reader needs libtiff (native builds).
if(TARGET orminth_greyimage)
  target_link_libraries(orminth_match_bench PRIVATE orminth_greyimage)
  target_compile_definitions(orminth_match_bench PRIVATE ORMINTH_BENCH_IMAGES=1)
endif()
