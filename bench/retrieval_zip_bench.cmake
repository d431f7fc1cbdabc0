# bash bench/retrieval_zip_bench.sh [rounds] [media ...] — the program's retrieval against zip -9 -r of
# the same content, with its peak memory; needs a built tree (Release for figures); not part of ctest.
add_custom_target(retrieval_zip_bench
  COMMAND bash ${PROJECT_SOURCE_DIR}/bench/retrieval_zip_bench.sh
  DEPENDS Ombrix printsim Trovane
  USES_TERMINAL)
