# Applying 200 ICC profiles of 1 MB and 5,000 colour properties to a simulated server. Not a test.
if(TARGET ombrix_sync AND TARGET printsim_fixtures)
  add_executable(colour_apply_bench ${CMAKE_CURRENT_LIST_DIR}/colour_apply_bench.cpp)
  target_link_libraries(colour_apply_bench PRIVATE ombrix_sync printsim_fixtures Poco::Zip)
endif()
