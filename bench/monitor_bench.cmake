# Packets per second through one monitored command against a bare pipe pair. Not a test.
if(TARGET kvt_agent)
  add_executable(monitor_bench_child ${CMAKE_CURRENT_LIST_DIR}/monitor_bench_child.cpp)
  add_executable(monitor_bench ${CMAKE_CURRENT_LIST_DIR}/monitor_bench.cpp)
  target_link_libraries(monitor_bench PRIVATE kvt_agent)
  target_compile_definitions(monitor_bench PRIVATE MONITOR_BENCH_CHILD="$<TARGET_FILE:monitor_bench_child>")
  add_dependencies(monitor_bench monitor_bench_child)
endif()
