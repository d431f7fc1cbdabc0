#!/usr/bin/env bash
# Dispatches N execute directives (default 200) for a package whose command
# answers its request and exits at once, and runs the same command N times
# from a lean peer loop: a dash script that starts the command once per
# request (one fork and exec, as the agent's own launch), hands it the very
# line the agent writes and keeps its output. The two alternate for R rounds
# (default 5); prints the medians and spreads, the median of the paired ratios
# and the agent's highest peak memory, with the machine's load. Every answer
# is checked on both sides: each directive's payload must reach its own
# process and come back under its own workorder.
# Run from a built tree: bash bench/dispatch_bench.sh [N] [R]
# (build=<build dir> picks another build than <root>/build.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-200}
rounds=${2:-5}
build=${build:-$root/build}
[ -x "$build/agent/Kadrill" ] || { echo "build the tree first (scripts/test.sh or scripts/run.sh)"; exit 2; }
work=$(mktemp -d)
. "$root/scripts/lib/publish.sh"
trap 'kd_stop_cloud; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
kd_setup

# Reads its request packet, notes the directive's payload and its workorder
# in a file named by the payload (in $ANSWERS), reports the workorder
# complete, exits.
cat > answer.sh <<'CMD'
#!/bin/sh
IFS= read -r line
wo=${line#*\"workorder\":\"}; wo=${wo%%\"*}
p=${line#*payload\\\":\\\"}; p=${p%%\\*}
printf 'answer %s for %s\n' "$p" "$wo" > "$ANSWERS/$p"
printf '{"workorder":"%s","type":"complete"}\n' "$wo"
CMD
kd_publish answer 1.0 answer.sh '"type":"logger","stdin":"Packet","stdout":"Packet","stderr":"Text"'
# Named here so that the peer's request lines are the agent's to the byte.
device=bench-device; maxpayload=1048576
kd_start_cloud --device-id "$device" --max-payload "$maxpayload"

# Deploy once, so the timed runs only execute.
echo '{"directive":{"action":"deploy","pkgname":"answer"},"package":{}}' > deploy.txt
./Kadrill --Dispatch --SigPubKey=trusted.pem --LogLevel=none deploy.txt || true
[ -x pkgs/answer/1.0/answer.sh ] || { echo "deployment failed"; exit 1; }

for i in $(seq "$count"); do
  echo '{"directive":{"id":"d-'"$i"'","action":"execute","payload":"'"$i"'"},"package":{"pkgname":"answer"}}'
done > directives.txt
now() { date +%s%N; }

# Every directive's process got its own payload and workorder, and the agent
# took every request as answered: a request is answered only by a "complete"
# packet under its own workorder.
check_answers() { # log
  local i wo files
  files=$(cat agent/* 2>/dev/null | sort -u)
  [ "$(echo "$files" | awk '{ print $2 }' | sort -n | tr '\n' ' ')" = "$(seq "$count" | tr '\n' ' ')" ] \
    || { echo "agent: payloads missing or doubled" >&2; return 1; }
  [ "$(echo "$files" | awk '{ print $4 }' | sort -u | wc -l)" = "$count" ] \
    || { echo "agent: answers share a workorder" >&2; return 1; }
  [ "$(grep -c "successfully processed directive and all commands" "$1")" = "$count" ] \
    || { echo "agent: not every request was answered" >&2; return 1; }
  ! grep -q "unable to locate packet tracking record\|package processing failed" "$1" \
    || { echo "agent: an answer went astray" >&2; return 1; }
}

run_agent() {
  local start
  rm -rf agent; mkdir agent
  start=$(now)
  ANSWERS=$work/agent /usr/bin/env time -f "%M" -o peak.txt ./Kadrill --Dispatch --SigPubKey=trusted.pem \
    --LogLevel=information directives.txt 2> agent.log || true
  echo "$(( $(now) - start ))" >> agent.times
  check_answers agent.log || exit 1
  tail -n 1 peak.txt >> agent.peaks
}

# The peer: a dash loop that starts the command once per request (dash starts
# a simple command with one vfork and exec, and writes a short here-document
# without a process of its own), with the line the agent would write for it.
cat > peer.sh <<PEER
i=1
while [ "\$i" -le $count ]; do
  w=\$((100000000 + i))
  "$work/pkgs/answer/1.0/answer.sh" > "peer/\$i.out" <<LINE
{"content":"{\\\\"action\\\\":\\\\"execute\\\\",\\\\"id\\\\":\\\\"d-\$i\\\\",\\\\"payload\\\\":\\\\"\$i\\\\"}","deviceid":"$device","maxpayload":$maxpayload,"type":"request","workorder":"wo\${w#1}"}
LINE
  i=\$((i + 1))
done
PEER

# Answers go to files, checked once the time is taken, as the agent's log is.
# The peer runs under the same wrapper as the agent.
run_peer() {
  local start i wo out note
  rm -rf peer; mkdir peer
  start=$(now)
  ANSWERS=$work/peer /usr/bin/env time -f "%M" -o peer.peak dash peer.sh
  echo "$(( $(now) - start ))" >> peer.times
  for i in $(seq "$count"); do
    wo=$(printf 'wo%08d' "$i")
    read -r out < "peer/$i.out"; read -r note < "peer/$i"
    [ "$out" = '{"workorder":"'"$wo"'","type":"complete"}' ] && [ "$note" = "answer $i for $wo" ] \
      || { echo "peer: wrong answer for $i" >&2; exit 1; }
  done
}

: > agent.times; : > peer.times; : > agent.peaks
load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
for round in $(seq "$rounds"); do
  if (( round % 2 )); then run_agent; run_peer; else run_peer; run_agent; fi
done
load_after=$(cut -d ' ' -f 1-3 /proc/loadavg)

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f-%.3f", v[1] / 1e9, v[NR] / 1e9 }'; }
ratios() { paste agent.times peer.times | awk '{ print $1 / $2 }'; }
printf 'directives:            %d, %d alternating rounds, every answer checked\n' "$count" "$rounds"
printf 'load average:          %s before, %s after (%d cores)\n' "$load_before" "$load_after" "$(nproc)"
printf 'Kadrill --Dispatch:    %.3f s (median; %s)\n' "$(median < agent.times | awk '{ print $1 / 1e9 }')" "$(spread < agent.times)"
printf 'peer loop (dash):      %.3f s (median; %s)\n' "$(median < peer.times | awk '{ print $1 / 1e9 }')" "$(spread < peer.times)"
printf 'ratio agent/peer:      %.2f (median of paired ratios; %s)\n' "$(ratios | median)" \
  "$(ratios | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f-%.2f", v[1], v[NR] }')"
printf 'agent peak memory:     %d KiB (highest)\n' "$(sort -n agent.peaks | tail -n 1)"
