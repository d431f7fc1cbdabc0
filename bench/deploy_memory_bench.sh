#!/usr/bin/env bash
# Deploys one large package (default 330 MiB, a "binary" and a "compressed"
# one) fetched from the local cloud service, and prints the agent's peak
# memory for each; the agent must stay under 64 MiB whatever the size.
# Run from a built tree: bash bench/deploy_memory_bench.sh [MiB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mib=${1:-330}
[ -x "$root/build/agent/Kadrill" ] || { echo "build the tree first (scripts/test.sh or scripts/run.sh)"; exit 2; }
work=$(mktemp -d)
. "$root/scripts/lib/publish.sh"
trap 'kd_stop_cloud; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
kd_setup

# Random bytes, so that the archive does not shrink them.
head -c "$((mib * 1024 * 1024))" /dev/urandom > payload.bin
mkdir -p store/files/big
cp payload.bin store/files/big/payload.bin
(cd store/files/big && zip -q -0 payload.zip payload.bin)
for type in binary compressed; do
  file=payload.bin; [ "$type" = compressed ] && file=payload.zip
  echo '{"package":{"pkgname":"big-'"$type"'","version":"1.0","pkgsig":"'"$(kd_sig "store/files/big/$file")"'",
 "deploy":{"type":"'"$type"'","targetname":"'"$file"'","netsrcpath":"/api/agents/packages/files/big/'"$file"'"}}}' \
    > "store/library/directive_big-${type}_1.0.json"
done
kd_start_cloud

limit=$((64 * 1024))
verdict=0
for type in binary compressed; do
  echo '{"directive":{"action":"deploy","pkgname":"big-'"$type"'","version":"1.0"},"package":{}}' > deploy.txt
  start=$(date +%s.%N)
  /usr/bin/env time -f "%M" -o peak.txt ./Kadrill --Dispatch --SigPubKey=trusted.pem --LogLevel=information deploy.txt \
    2> agent.log || true
  took=$(echo "$(date +%s.%N) - $start" | bc)
  peak=$(tail -n 1 peak.txt)
  cmp -s payload.bin "pkgs/big-$type/1.0/payload.bin" && deployed=yes || deployed=no
  printf '%-10s %d MiB package: deployed=%s, %.1f s, agent peak memory %d KiB\n' "$type" "$mib" "$deployed" "$took" "$peak"
  [ "$deployed" = yes ] && [ "$peak" -lt "$limit" ] || verdict=1
done
[ "$verdict" = 0 ] && echo "verdict: peak memory under 64 MiB" || echo "verdict: FAILED (over 64 MiB or not deployed)"
exit "$verdict"
