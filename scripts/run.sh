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
cloud_pid=
cleanup() {
  [ -z "$cloud_pid" ] || kill "$cloud_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
# Kadrill reads Kadrill.properties beside its executable.
cp "$root/build/agent/Kadrill" .
mkdir -p store/keys store/library store/files/hello-1.0 pkgs tmp
export TMPDIR="$work/tmp"

echo "== the publisher's signing key"
./Kadrill --CreateKeys --RSAPriKey=signer.pem --RSAPubKey=store/keys/signature.pem --LogLevel=warning || true
cp store/keys/signature.pem trusted.pem

# The package's command: for each request line ("<workorder> <directive>") it
# notes the payload, asks the cloud for its connection status through the
# agent, keeps the reply and reports the workorder complete.
cat > hello.sh <<'EOF'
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
EOF
{ printf '#!/bin/sh\ncat > hello.sh <<'"'"'PKG_EOF'"'"'\n'; cat hello.sh; printf 'PKG_EOF\nchmod +x hello.sh\n'; } \
  > store/files/hello-1.0/install.sh
sig() { ./Kadrill --GenSig --SigPriKey=signer.pem --SigPath=stdout --LogLevel=none "$1" || true; }
pkgsig=$(sig store/files/hello-1.0/install.sh)
cmdsig=$(sig hello.sh)
directive='{"package":{"pkgname":"hello","version":"1.0","pkgsig":"'"$pkgsig"'",
 "deploy":{"type":"installer","targetname":"install.sh","netsrcpath":"/api/agents/packages/files/hello-1.0/install.sh"},
 "execute":{"type":"monitor","path":"hello.sh","sig":"'"$cmdsig"'","stdin":"Text","stdout":"Packet","stderr":"Text",
            "input":"{workorder} {jsondirective}","args":"{inspath}"}}}'
echo "$directive" > store/library/directive_hello_1.0.json
echo "$directive" > store/library/directive_hello_latest.json

echo "== the local cloud service"
"$root/build/tools/localcloud/localcloud" --store store --journal journal.jsonl --url-file url.txt \
  --connection-status 7 > cloud.out 2>&1 &
cloud_pid=$!
for _ in $(seq 100); do [ -s url.txt ] && break; sleep 0.1; done
url=$(head -n 1 url.txt)
echo "serving on $url"
cat > Kadrill.properties <<EOF
Server = $url
HTTPResponsePlugin = $root/build/platform/pellant/Pellant.so
DeployDir = $work/pkgs/
EOF

echo "== Kadrill --Dispatch"
echo '{"directive":{"id":"demo-1","action":"execute","payload":"hello from the demo"},"package":{"pkgname":"hello"}}' \
  > directives.txt
./Kadrill --Dispatch --SigPubKey=trusted.pem --LogLevel=information directives.txt || true

echo "== what the command did (pkgs/hello/1.0/hello.log)"
cat pkgs/hello/1.0/hello.log
echo "== what the cloud service was asked"
sed -n 's/.*"method":"\([A-Z]*\)".*"path":"\([^"]*\)".*/\1 \2/p' journal.jsonl
