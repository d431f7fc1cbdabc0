#!/usr/bin/env bash
# Dispatches N execute directives (default 200) for a package whose command
# answers its request and exits at once, and runs the same command N times
# from a shell loop. The two alternate for R rounds (default 5); prints the
# medians, the median of the paired ratios and the agent's highest peak memory.
# Every answer is checked on both sides: each directive's payload must reach
# its own process and come back under its own workorder.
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
kd_start_cloud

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

# Answers go to files, checked once the time is taken, as the agent's log is.
run_shell() {
  local start i wo out note
  rm -rf shell; mkdir shell
  start=$(now)
  for i in $(seq "$count"); do
    printf '{"content":"{\\"id\\":\\"d-%d\\",\\"payload\\":\\"%d\\"}","type":"request","workorder":"wo%08d"}\n' \
      "$i" "$i" "$i" | ANSWERS=$work/shell pkgs/answer/1.0/answer.sh > "shell/$i.out"
  done
  echo "$(( $(now) - start ))" >> shell.times
  for i in $(seq "$count"); do
    wo=$(printf 'wo%08d' "$i")
    read -r out < "shell/$i.out"; read -r note < "shell/$i"
    [ "$out" = '{"workorder":"'"$wo"'","type":"complete"}' ] && [ "$note" = "answer $i for $wo" ] \
      || { echo "shell: wrong answer for $i" >&2; exit 1; }
  done
}

: > agent.times; : > shell.times; : > agent.peaks
for round in $(seq "$rounds"); do
  if (( round % 2 )); then run_agent; run_shell; else run_shell; run_agent; fi
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf 'directives:            %d, %d alternating rounds, every answer checked\n' "$count" "$rounds"
printf 'Kadrill --Dispatch:    %.3f s (median)\n' "$(median < agent.times | awk '{ print $1 / 1e9 }')"
printf 'shell loop:            %.3f s (median)\n' "$(median < shell.times | awk '{ print $1 / 1e9 }')"
printf 'ratio agent/shell:     %.2f (median of paired ratios)\n' \
  "$(paste agent.times shell.times | awk '{ print $1 / $2 }' | median)"
printf 'agent peak memory:     %d KiB (highest)\n' "$(sort -n agent.peaks | tail -n 1)"
