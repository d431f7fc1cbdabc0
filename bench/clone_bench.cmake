# Retrieve, apply and re-apply of a scaled colour server onto a factory-state
# one, the applies by the program as a user runs it. Not a test.
if(TARGET ombrix_sync AND TARGET printsim_fixtures AND TARGET Trovane AND TARGET Ombrix)
  add_executable(clone_bench ${CMAKE_CURRENT_LIST_DIR}/clone_bench.cpp)
  target_link_libraries(clone_bench PRIVATE ombrix_sync printsim_fixtures Poco::Zip)
  add_dependencies(clone_bench Trovane Ombrix)
  target_compile_definitions(clone_bench PRIVATE TROVANE_MODULE="$<TARGET_FILE:Trovane>"
                             OMBRIX_BIN="$<TARGET_FILE:Ombrix>")
endif()
