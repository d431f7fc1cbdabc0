#!/usr/bin/env bash
# Sets up, builds and runs the agent on a real job: a local cloud service on
# 127.0.0.1 publishes a signed package "hello"; Kadrill gets one execute
# directive for it, fetches and verifies the package, installs it, runs its
# command as a monitored process, relays the command's request to the cloud
# service and hands it the reply.
# With KVT_BUILD_DIR set, the programs built there are used as they are (the
# test of the demo does this). JOBS=N builds with N jobs (all cores without).
# The files the demos name are left in <build>/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${KVT_BUILD_DIR:-}" ]; then
  build=$KVT_BUILD_DIR
else
  bash scripts/setup.sh
  build=$PWD/build
  cmake -S . -B build -G Ninja >/dev/null
  # Only what the demos run: the agent, the local cloud service and the plug-in;
  # the sync program, its updater module and the simulated print servers.
  cmake --build build -j "${JOBS:-$(nproc)}" --target Kadrill localcloud Pellant Ombrix Trovane printsim
fi

root=$PWD
build=$(cd "$build" && pwd)
work=$(mktemp -d)
keep=$build/demo/agent
rm -rf "$keep"
mkdir -p "$keep"
. scripts/lib/publish.sh
trap 'kd_stop_cloud; rm -rf "$work"' EXIT

echo "== the publisher's signing key"
kd_setup

# The package's command: for each request line ("<workorder> <directive>") it
# notes the directive, asks the cloud for its connection status through the
# agent, keeps the reply and reports the workorder complete.
cat > hello.sh <<'CMD'
#!/bin/sh
dir="$1/"
while IFS= read -r line; do
  wo=${line%% *}
  printf 'request %s\n' "${line#* }" >> "${dir}hello.log"
  printf '{"workorder":"%s","type":"connectionstatus","replyid":"c1"}\n' "$wo"
  IFS= read -r reply
  printf 'reply   %s\n' "$reply" >> "${dir}hello.log"
  printf '{"workorder":"%s","type":"complete"}\n' "$wo"
done
CMD
kd_publish hello 1.0 hello.sh \
  '"type":"monitor","stdin":"Text","stdout":"Packet","stderr":"Text","input":"{workorder} {jsondirective}","args":"{inspath}"'

echo "== the local cloud service"
kd_start_cloud --connection-status 7
echo "serving on $(head -n 1 url.txt)"

echo "== Kadrill --Dispatch"
# One packet on one line; without a line feed after it there is no empty last line to warn about.
printf '%s' '{"directive":{"id":"demo-1","action":"execute","payload":"hello from the demo"},"package":{"pkgname":"hello"}}' \
  > directives.txt
# Kadrill's exit code is 64 whatever happened; the log lines and the command's own notes tell.
./Kadrill --Dispatch --SigPubKey=trusted.pem --LogLevel=information directives.txt 2> dispatch.log || true
cat dispatch.log

echo "== what the command did (pkgs/hello/1.0/hello.log)"
cat pkgs/hello/1.0/hello.log 2>/dev/null || echo "(no notes: the command did not run)"
echo "== what the cloud service was asked"
sed -n 's/.*"method":"\([A-Z]*\)".*"path":"\([^"]*\)".*/\1 \2/p' journal.jsonl

cp dispatch.log journal.jsonl "$keep"/
[ ! -f pkgs/hello/1.0/hello.log ] || cp pkgs/hello/1.0/hello.log "$keep"/
echo "Kadrill's log, the command's notes and the cloud service's journal: $keep"

echo "=="
if grep -q '^reply .*connectionstatus.*7' pkgs/hello/1.0/hello.log 2>/dev/null &&
   grep -q 'executed package specified in directive' dispatch.log; then
  echo "demo OK: Kadrill fetched, verified, installed and ran package hello 1.0; its request reached the cloud service and the answer (connection status 7) came back"
else
  echo "demo FAILED: the package's command did not get its answer back (see the log above)"
  exit 1
fi

echo
echo "== the sync demo: Ombrix copies one simulated print server's configuration onto another"
bash "$root/scripts/sync-demo.sh" "$build"
