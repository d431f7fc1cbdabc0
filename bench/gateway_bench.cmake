# Requests per second from 32 clients to the local cloud service, directly and
# through a dispatch run's gateway. Not a test.
if(TARGET kvt_agent AND TARGET Pellant AND TARGET localcloud)
  add_executable(gateway_bench ${CMAKE_CURRENT_LIST_DIR}/gateway_bench.cpp)
  target_link_libraries(gateway_bench PRIVATE kvt_agent)
  target_compile_definitions(gateway_bench PRIVATE
    LOCALCLOUD_BIN="$<TARGET_FILE:localcloud>" PELLANT_PATH="$<TARGET_FILE:Pellant>")
  add_dependencies(gateway_bench Pellant localcloud)
endif()
