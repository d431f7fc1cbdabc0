# Retrieve, apply and re-apply of a scaled colour server onto a factory-state one. Not a test.
if(TARGET ombrix_sync AND TARGET printsim_fixtures AND TARGET Trovane)
  add_executable(clone_bench ${CMAKE_CURRENT_LIST_DIR}/clone_bench.cpp)
  target_link_libraries(clone_bench PRIVATE ombrix_sync printsim_fixtures Poco::Zip)
  add_dependencies(clone_bench Trovane)
  target_compile_definitions(clone_bench PRIVATE TROVANE_MODULE="$<TARGET_FILE:Trovane>")
endif()
