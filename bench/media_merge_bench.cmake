# Paper catalog merge of 1,000 and 5,000 media against the simulated server
# with 1 ms per framework call. Not a test.
if(TARGET ombrix_sync AND TARGET printsim_fixtures)
  add_executable(media_merge_bench ${CMAKE_CURRENT_LIST_DIR}/media_merge_bench.cpp)
  target_link_libraries(media_merge_bench PRIVATE ombrix_sync printsim_fixtures)
endif()
