#!/usr/bin/env bash
# Sets up, builds and runs the agent on a real job: a local cloud service on
# 127.0.0.1 publishes a signed package "hello"; Kadrill gets one execute
# directive for it, fetches and verifies the package, installs it, runs its
# command as a monitored process, relays the command's request to the cloud
# service and hands it the reply.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

root=$PWD
work=$(mktemp -d)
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
echo '{"directive":{"id":"demo-1","action":"execute","payload":"hello from the demo"},"package":{"pkgname":"hello"}}' \
  > directives.txt
./Kadrill --Dispatch --SigPubKey=trusted.pem --LogLevel=information directives.txt || true

echo "== what the command did (pkgs/hello/1.0/hello.log)"
cat pkgs/hello/1.0/hello.log
echo "== what the cloud service was asked"
sed -n 's/.*"method":"\([A-Z]*\)".*"path":"\([^"]*\)".*/\1 \2/p' journal.jsonl
