#!/usr/bin/env bash
# Dispatches N execute directives (default 200) for a package whose command
# answers its request and exits at once, and runs the same command N times
# from a shell loop, in the same run; prints both times, their ratio and the
# agent's peak memory.  Run from a built tree: bash bench/dispatch_bench.sh [N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-200}
[ -x "$root/build/agent/Kadrill" ] || { echo "build the tree first (scripts/test.sh or scripts/run.sh)"; exit 2; }
work=$(mktemp -d)
. "$root/scripts/lib/publish.sh"
trap 'kd_stop_cloud; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
kd_setup

# Reads its request packet, reports its workorder complete, exits.
cat > answer.sh <<'CMD'
#!/bin/sh
IFS= read -r line
wo=${line#*\"workorder\":\"}; wo=${wo%%\"*}
printf '{"workorder":"%s","type":"complete"}\n' "$wo"
CMD
kd_publish answer 1.0 answer.sh '"type":"logger","stdin":"Packet","stdout":"Packet","stderr":"Text"'
kd_start_cloud

# Deploy once, so the timed runs only execute.
echo '{"directive":{"action":"deploy","pkgname":"answer"},"package":{}}' > deploy.txt
./Kadrill --Dispatch --SigPubKey=trusted.pem --LogLevel=none deploy.txt || true
[ -x pkgs/answer/1.0/answer.sh ] || { echo "deployment failed"; exit 1; }

for i in $(seq "$count"); do
  echo '{"directive":{"id":"d-'"$i"'","action":"execute","payload":"'"$i"'"},"package":{"pkgname":"answer"}}'
done > directives.txt
now() { date +%s.%N; }

start=$(now)
/usr/bin/env time -f "%M" -o peak.txt ./Kadrill --Dispatch --SigPubKey=trusted.pem --LogLevel=information directives.txt 2> agent.log || true
agent=$(echo "$(now) - $start" | bc)
ok=$(grep -c "executed package specified in directive" agent.log || true)

start=$(now)
for i in $(seq "$count"); do
  printf '{"workorder":"wo%08d","type":"request"}\n' "$i" | pkgs/answer/1.0/answer.sh > /dev/null
done
shell=$(echo "$(now) - $start" | bc)

printf 'directives:          %d\n' "$count"
printf 'Kadrill --Dispatch:  %.3f s\n' "$agent"
printf 'shell loop:          %.3f s\n' "$shell"
printf 'ratio agent/shell:   %.2f\n' "$(echo "$agent / $shell" | bc -l)"
printf 'executed:            %d\n' "$ok"
printf 'agent peak memory:   %d KiB\n' "$(tail -n 1 peak.txt)"
