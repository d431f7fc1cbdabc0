#!/usr/bin/env bash
# Runs Ombrix's retrieval of a simulated colour server (printsim colour2:
# N media, 200 ICC profiles of 1 MiB) into a sync package, and `zip -9 -r`
# over the package's extracted content, alternating for R rounds (the program
# first in odd rounds, zip first in even ones). Prints, per size, the medians
# with their spreads (lowest-highest) of the wall and CPU times and of the
# paired ratios, the program's highest peak memory (maximum resident set),
# and the machine's load around the rounds; then the peak memory's growth per
# medium between the sizes. The first package of every size must pass
# `unzip -t` and Python's zipfile, and hold "manifest" as its last entry.
# Targets: retrieval within 1.0x of zip -9, at most 120 MiB at 5,000 media,
# growing by at most 12 KiB per medium.
# Run from a built tree: bash bench/retrieval_zip_bench.sh [R] [N ...]
# (build=<build dir> picks another build than <root>/build; a Release build
# is what the figures mean; base=<build dir> runs that earlier build's
# retrieval in the same rounds too, in turn with the others, and reports its
# figures and the paired ratio of this build to it.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${build:-$root/build}
rounds=${1:-3}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 5000 10000)
base=${base:-}
for tool in "$build/sync/Ombrix" "$build/tools/printsim/printsim" ${base:+"$base/sync/Ombrix"}; do
  [ -x "$tool" ] || { echo "build the tree first: $tool is missing"; exit 2; }
done
command -v zip > /dev/null && command -v unzip > /dev/null || { echo "zip and unzip are needed"; exit 2; }
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
export OSTREL_SIM_ROOT=$work/sim
mkdir -p "$OSTREL_SIM_ROOT"
cd "$work"

load() { cut -d' ' -f1-3 /proc/loadavg; }
# median / lowest / highest of the numbers on stdin
stats() { sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
  printf "%.2f [%.2f-%.2f]", m, v[1], v[NR] }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Checks a package with unzip, Python's zipfile (every entry's CRC) and the
# entry order; prints the number of entries.
check_package() { # zip
  unzip -tq "$1" > /dev/null || { echo "unzip -t failed on $1" >&2; return 1; }
  python3 - "$1" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad:
        sys.exit("zipfile: bad entry " + bad)
    names = [i.filename for i in sorted(z.infolist(), key=lambda i: i.header_offset)]
    if names[-1] != "manifest":
        sys.exit("zipfile: manifest is not the last entry")
    print(len(names))
PY
}

verdict=0
declare -A peaks
for n in "${sizes[@]}"; do
  address="bench-$n.test"
  "$build/tools/printsim/printsim" create colour2 "$address" --media "$n" --profiles 200 \
    --profile-bytes 1048576 > /dev/null
  rm -rf files && mkdir files
  : > ours.txt; : > peer.txt; : > base.txt
  before=$(load)
  for r in $(seq "$rounds"); do
    retrieve() { # build, times file
      rm -f package.zip && sync
      /usr/bin/env time -f "%e %U %S %M" -o took.txt "$1/sync/Ombrix" "$address" --ImportPath=package.zip \
        --LogLevel=information > run.log 2>&1 || true
      grep -q "Success: full configuration retrieved" run.log || { echo "retrieval failed:"; tail -5 run.log; exit 1; }
      tail -n 1 took.txt >> "$2"
      check_package package.zip > count.txt
      if [ ! -s entries.txt ]; then
        mv count.txt entries.txt
        unzip -q -o package.zip -d files
      else
        cmp -s count.txt entries.txt || { echo "$1 packed another number of entries"; exit 1; }
      fi
    }
    peer() {
      rm -f peer.zip && sync
      (cd files && /usr/bin/env time -f "%e %U %S %M" -o ../took.txt zip -9 -q -r ../peer.zip .)
      tail -n 1 took.txt >> peer.txt
    }
    ours() { retrieve "$build" ours.txt; }
    earlier() { [ -z "$base" ] || retrieve "$base" base.txt; }
    # zip needs the content, so the first round retrieves first.
    case $((r % 3)) in
      1) ours; peer; earlier ;;
      2) earlier; peer; ours ;;
      0) ours; earlier; peer ;;
    esac
  done
  after=$(load)
  paste ours.txt peer.txt | awk '{ print $1 / $5 }' > ratios.txt
  peak=$(awk '{ print $4 }' ours.txt | sort -n | tail -n 1)
  peaks[$n]=$peak
  printf 'media %5d, %d rounds, load %s -> %s; package %.1f MiB in %d entries (unzip -t, zipfile: clean)\n' \
    "$n" "$rounds" "$before" "$after" "$(stat -c %s package.zip | awk '{ print $1 / 1048576 }')" "$(cat entries.txt)"
  printf '  retrieval wall %s s, cpu %s s, %.3f ms per medium; peak memory %.1f MiB\n' \
    "$(awk '{ print $1 }' ours.txt | stats)" "$(awk '{ print $2 + $3 }' ours.txt | stats)" \
    "$(awk '{ print $1 }' ours.txt | median | awk -v n="$n" '{ print 1000 * $1 / n }')" "$(echo "$peak / 1024" | bc -l)"
  printf '  zip -9 -r wall %s s, cpu %s s (%.1f MiB)\n' "$(awk '{ print $1 }' peer.txt | stats)" \
    "$(awk '{ print $2 + $3 }' peer.txt | stats)" "$(stat -c %s peer.zip | awk '{ print $1 / 1048576 }')"
  printf '  retrieval / zip -9 (paired): %s (target at most 1.00); rounds:' "$(stats < ratios.txt)"
  paste ours.txt peer.txt | awk '{ printf " %.2f/%.2f", $1, $5 }'
  echo
  if [ -n "$base" ]; then
    printf '  earlier build: wall %s s, cpu %s s, peak memory %.1f MiB; / zip -9 (paired): %s\n' \
      "$(awk '{ print $1 }' base.txt | stats)" "$(awk '{ print $2 + $3 }' base.txt | stats)" \
      "$(awk '{ print $4 }' base.txt | sort -n | tail -n 1 | awk '{ print $1 / 1024 }')" \
      "$(paste base.txt peer.txt | awk '{ print $1 / $5 }' | stats)"
    printf '  this build / earlier build (paired): wall %s, peak memory %s\n' \
      "$(paste ours.txt base.txt | awk '{ print $1 / $5 }' | stats)" \
      "$(paste ours.txt base.txt | awk '{ print $4 / $8 }' | stats)"
  fi
  ratio=$(median < ratios.txt)
  awk -v r="$ratio" 'BEGIN { exit !(r <= 1.0) }' || verdict=1
  [ "$n" != 5000 ] || [ "$peak" -le $((120 * 1024)) ] || verdict=1
  rm -rf files entries.txt package.zip peer.zip "$OSTREL_SIM_ROOT/$address"
done
if [ ${#sizes[@]} -gt 1 ]; then
  small=${sizes[0]}; large=${sizes[${#sizes[@]} - 1]}
  growth=$(echo "(${peaks[$large]} - ${peaks[$small]}) / ($large - $small)" | bc -l)
  printf 'peak memory growth from %d to %d media: %.2f KiB per medium (target at most 12)\n' "$small" "$large" "$growth"
  awk -v g="$growth" 'BEGIN { exit !(g <= 12) }' || verdict=1
fi
[ "$verdict" = 0 ] && echo "verdict: targets met" || echo "verdict: a target missed"
exit "$verdict"
