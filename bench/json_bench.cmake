# JSON read/write speed of the own library against POCO JSON. Not a test.
add_executable(json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
target_link_libraries(json_bench PRIVATE kvt_common Poco::JSON Poco::Foundation)
