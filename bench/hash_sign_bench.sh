#!/usr/bin/env bash
# Hashes and signs one large file with Kadrill and with `openssl dgst` and
# prints the whole-process time ratio and Kadrill's peak memory, once for a
# small and once for the large file, so a peak that grows with the input shows.
#
# Run by hand (not part of ctest):
#   ninja -C <build> hash_sign_bench
# or
#   bench/hash_sign_bench.sh <path to Kadrill> [size in MiB, default 1024] [runs, default 5]
#
# Target: Kadrill within 0.85x of OpenSSL's time (median of the paired
# ratios); peak memory independent of the file size.
set -euo pipefail

KADRILL=${1:?usage: $0 <path to Kadrill> [MiB] [runs]}
SIZE_MIB=${2:-1024}
RUNS=${3:-5}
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

# One run: prints "<wall µs> <cpu µs> <peak KiB>" (cpu: user plus system).
run_once() {
    # Kadrill ends every run with 64, success or not; its output is checked below.
    local rc=0 t0 t1 m u s
    t0=$(date +%s%N)
    /usr/bin/time -f '%M %U %S' -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/stderr.txt" || rc=$?
    t1=$(date +%s%N)
    if (( rc != 0 && rc != 64 )); then
        echo "command failed ($rc): $*" >&2; cat "$WORK/stderr.txt" >&2; exit 1
    fi
    read -r m u s < <(tail -n 1 "$WORK/time.txt")
    echo "$(( (t1 - t0) / 1000 )) $(awk -v u="$u" -v s="$s" 'BEGIN { printf "%d", (u + s) * 1e6 }') $m"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Kadrill and openssl alternate, each round starting with the other one, so
# both see the same machine state; prints the medians, the median of the
# paired ratios and Kadrill's highest peak.
compare() { # label mib what file
    local label=$1 mib=$2 what=$3 file=$4
    : > "$WORK/pairs.txt"
    local peak=0 k o kw kc km ow oc om
    for round in $(seq "$RUNS"); do
        local kadrill openssl
        if [[ $what == hash ]]; then
            kadrill=("$KADRILL" --LogLevel=none --GenHash --HashDigest=$DIGEST --HashFormat=Hex
                --HashPath="$WORK/k.hash" "$file")
            openssl=(openssl dgst -$DIGEST -binary -out "$WORK/o.hash" "$file")
        else
            kadrill=("$KADRILL" --LogLevel=none --GenSig --SigDigest=$DIGEST --SigFormat=Raw
                --SigPriKey="$WORK/key.pem" --SigPath="$WORK/k.sig" "$file")
            openssl=(openssl dgst -$DIGEST -sign "$WORK/key.pem" -out "$WORK/o.sig" "$file")
        fi
        if (( round % 2 )); then
            k=$(run_once "${kadrill[@]}"); o=$(run_once "${openssl[@]}")
        else
            o=$(run_once "${openssl[@]}"); k=$(run_once "${kadrill[@]}")
        fi
        # Results must agree, or the timing means nothing.
        if [[ $what == hash ]]; then
            [[ "$(cat "$WORK/k.hash")" == "$(xxd -p -c 1000 "$WORK/o.hash")" ]] || { echo "hash mismatch" >&2; exit 1; }
        else
            cmp -s "$WORK/k.sig" "$WORK/o.sig" || { echo "signature mismatch" >&2; exit 1; }
        fi
        rm -f "$WORK/k.hash" "$WORK/o.hash" "$WORK/k.sig" "$WORK/o.sig"
        read -r kw kc km <<< "$k"; read -r ow oc om <<< "$o"
        echo "$kw $ow $kc $oc" >> "$WORK/pairs.txt"
        (( km > peak )) && peak=$km
    done
    local kw ow ratio cpu
    kw=$(cut -d' ' -f1 "$WORK/pairs.txt" | median)
    ow=$(cut -d' ' -f2 "$WORK/pairs.txt" | median)
    ratio=$(awk '{ print $1 / $2 }' "$WORK/pairs.txt" | median)
    cpu=$(awk '{ print ($4 > 0) ? $3 / $4 : 0 }' "$WORK/pairs.txt" | median)
    awk -v label="$label" -v mib="$mib" -v what="$what" -v kw="$kw" -v ow="$ow" -v r="$ratio" -v c="$cpu" \
        -v peak="$peak" 'BEGIN {
        printf "%-6s %6d MiB  %s: Kadrill %7.3fs openssl %7.3fs paired ratio %.2fx (cpu time %.2fx) peak %7d KiB\n",
            label, mib, what, kw / 1e6, ow / 1e6, r, c, peak }'
}

run_case() { # label file MiB
    compare "$1" "$3" hash "$2"
    compare "$1" "$3" sign "$2"
}

make_file "$WORK/small.bin" "$SMALL_MIB"
make_file "$WORK/large.bin" "$SIZE_MIB"

echo "digest $DIGEST, $RUNS alternating rounds, medians; peak = highest maximum resident set size"
run_case small "$WORK/small.bin" "$SMALL_MIB"
run_case large "$WORK/large.bin" "$SIZE_MIB"
