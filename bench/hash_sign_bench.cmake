# Hash and signature benchmark against `openssl dgst`; run by hand:
#   ninja -C <build> hash_sign_bench
# or call bench/hash_sign_bench.sh <path to Kadrill> [MiB] [runs] directly.
if(TARGET Kadrill)
  add_custom_target(hash_sign_bench
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/hash_sign_bench.sh $<TARGET_FILE:Kadrill>
    DEPENDS Kadrill
    USES_TERMINAL
    COMMENT "Hashing and signing a 1 GiB file with Kadrill and openssl")
endif()
