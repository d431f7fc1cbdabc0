# bash bench/dispatch_bench.sh [count] [rounds] — needs a built tree; not part of ctest.
add_custom_target(dispatch_bench
  COMMAND bash ${PROJECT_SOURCE_DIR}/bench/dispatch_bench.sh
  DEPENDS Kadrill localcloud Pellant
  USES_TERMINAL)
