# Retrieval of a server scaled to 1,000 and 5,000 media (40 columns) and 200
# ICC profiles of 1 MB into a sync package, against `zip -9` on the same files. Not a test.
if(TARGET ombrix_sync AND TARGET printsim_fixtures)
  add_executable(retrieval_bench ${CMAKE_CURRENT_LIST_DIR}/retrieval_bench.cpp)
  target_link_libraries(retrieval_bench PRIVATE ombrix_sync printsim_fixtures Poco::Zip)
  if(TARGET Trovane)
    add_dependencies(retrieval_bench Trovane)
    target_compile_definitions(retrieval_bench PRIVATE TROVANE_MODULE="$<TARGET_FILE:Trovane>")
  endif()
endif()
