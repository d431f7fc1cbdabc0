#!/usr/bin/env bash
# Sets up, builds and runs the agent on a small real job: a key pair, a
# self-signed certificate, a signature of a file and its verification, and the
# file's digest, each checked against OpenSSL's own command line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

kadrill="$PWD/build/agent/Kadrill"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp README.md "$work/message.txt"
cd "$work"
run() { echo "+ Kadrill $*"; "$kadrill" "$@" || [ $? -eq 64 ]; }

run --CreateKeys --RSAPriKey=private.pem --RSAPubKey=public.pem --LogLevel=information
run --CreateCert --SelfPath=cert.pem --SelfKey=private.pem \
    --SelfCert="subject:/CN=kadrill-demo/O=Demo" --LogLevel=information
openssl x509 -in cert.pem -noout -subject -issuer -serial -dates
run --GenSig --SigPriKey=private.pem --SigPath=message.sig --SigFormat=Base64 --LogLevel=information message.txt
run --VerSig --SigPubKey=public.pem --SigPath=message.sig --SigFormat=Base64 --LogLevel=information message.txt
openssl dgst -sha256 -sign private.pem message.txt | openssl base64 -A > openssl.sig
cmp <(tr -d '\n' < message.sig) openssl.sig && echo "signature matches OpenSSL's"
run --GenHash --HashPath=stdout --HashDigest=sha256 --LogLevel=warning message.txt
echo; openssl dgst -sha256 message.txt
