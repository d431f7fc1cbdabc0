# bash bench/deploy_memory_bench.sh [MiB] — needs a built tree; not part of ctest.
add_custom_target(deploy_memory_bench
  COMMAND bash ${PROJECT_SOURCE_DIR}/bench/deploy_memory_bench.sh
  DEPENDS Kadrill localcloud Pellant
  USES_TERMINAL)
