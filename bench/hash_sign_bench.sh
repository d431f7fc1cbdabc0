#!/usr/bin/env bash
# Hashes and signs one large file with Kadrill and with `openssl dgst` and
# prints the whole-process time ratio and Kadrill's peak memory, once for a
# small and once for the large file, so a peak that grows with the input shows.
#
# Run by hand (not part of ctest):
#   ninja -C <build> hash_sign_bench
# or
#   bench/hash_sign_bench.sh <path to Kadrill> [size in MiB, default 1024] [runs, default 3]
#
# Target: Kadrill within 1.2x of OpenSSL's time; peak memory independent of
# the file size.
set -euo pipefail

KADRILL=${1:?usage: $0 <path to Kadrill> [MiB] [runs]}
SIZE_MIB=${2:-1024}
RUNS=${3:-3}
SMALL_MIB=16
DIGEST=sha256

[[ -x "$KADRILL" ]] || { echo "not executable: $KADRILL" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/hash_sign_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# Mostly sparse: a random head and tail around a hole, so making the file is
# quick and reading it costs no disk time.
make_file() { # path MiB
    truncate -s "${2}M" "$1"
    dd if=/dev/urandom of="$1" bs=1M count=1 conv=notrunc status=none
    dd if=/dev/urandom of="$1" bs=1M count=1 seek=$(( $2 - 1 )) conv=notrunc status=none
}

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/key.pem" 2>/dev/null

# Prints "<seconds> <peak KiB>" of the best (fastest) of $RUNS runs.
measure() {
    local best_t="" best_m=""
    for _ in $(seq "$RUNS"); do
        # Kadrill ends every run with 64, success or not; its output is checked below.
        local rc=0
        /usr/bin/time -f '%e %M' -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/stderr.txt" || rc=$?
        if (( rc != 0 && rc != 64 )); then
            echo "command failed ($rc): $*" >&2; cat "$WORK/stderr.txt" >&2; exit 1
        fi
        read -r t m < <(tail -n 1 "$WORK/time.txt")
        if [[ -z "$best_t" ]] || awk -v a="$t" -v b="$best_t" 'BEGIN{exit !(a<b)}'; then
            best_t=$t
        fi
        if [[ -z "$best_m" ]] || (( m > best_m )); then best_m=$m; fi
    done
    echo "$best_t $best_m"
}

run_case() { # label file MiB
    local label=$1 file=$2 mib=$3
    local kh oh ks os
    kh=$(measure "$KADRILL" --LogLevel=none --GenHash --HashDigest=$DIGEST --HashFormat=Hex \
        --HashPath="$WORK/k.hash" "$file")
    oh=$(measure openssl dgst -$DIGEST -binary -out "$WORK/o.hash" "$file")
    ks=$(measure "$KADRILL" --LogLevel=none --GenSig --SigDigest=$DIGEST --SigFormat=Raw \
        --SigPriKey="$WORK/key.pem" --SigPath="$WORK/k.sig" "$file")
    os=$(measure openssl dgst -$DIGEST -sign "$WORK/key.pem" -out "$WORK/o.sig" "$file")

    # Results must agree, or the timing means nothing.
    [[ "$(cat "$WORK/k.hash")" == "$(xxd -p -c 1000 "$WORK/o.hash")" ]] || { echo "hash mismatch" >&2; exit 1; }
    cmp -s "$WORK/k.sig" "$WORK/o.sig" || { echo "signature mismatch" >&2; exit 1; }

    awk -v label="$label" -v mib="$mib" -v kh="$kh" -v oh="$oh" -v ks="$ks" -v os="$os" 'BEGIN {
        split(kh, a, " "); split(oh, b, " "); split(ks, c, " "); split(os, d, " ");
        r1 = (b[1] > 0) ? a[1] / b[1] : 0; r2 = (d[1] > 0) ? c[1] / d[1] : 0;
        printf "%-6s %6d MiB  hash: Kadrill %6.2fs openssl %6.2fs ratio %.2fx peak %7d KiB\n", label, mib, a[1], b[1], r1, a[2];
        printf "%-6s %6d MiB  sign: Kadrill %6.2fs openssl %6.2fs ratio %.2fx peak %7d KiB\n", label, mib, c[1], d[1], r2, c[2];
    }'
}

make_file "$WORK/small.bin" "$SMALL_MIB"
make_file "$WORK/large.bin" "$SIZE_MIB"

echo "digest $DIGEST, best of $RUNS runs, peak = maximum resident set size"
run_case small "$WORK/small.bin" "$SMALL_MIB"
run_case large "$WORK/large.bin" "$SIZE_MIB"
