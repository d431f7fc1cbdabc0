# Shared by the demo and the dispatch benchmark: a work folder with a copy of
# Kadrill, a publisher's signing key, packages published to a local cloud
# service on 127.0.0.1, and the agent's configuration pointing at it.
# Needs: root (the source tree, built in $root/build, or in $build when set),
# work (an empty folder).

kd_setup() {
  cd "$work"
  # Kadrill reads Kadrill.properties beside its executable.
  cp "${build:-$root/build}/agent/Kadrill" .
  mkdir -p store/keys store/library store/files pkgs tmp
  export TMPDIR="$work/tmp"
  ./Kadrill --CreateKeys --RSAPriKey=signer.pem --RSAPubKey=store/keys/signature.pem --LogLevel=warning || true
  cp store/keys/signature.pem trusted.pem
}

kd_sig() { ./Kadrill --GenSig --SigPriKey=signer.pem --SigPath=stdout --LogLevel=none "$1" || true; }

# kd_publish NAME VERSION COMMAND-FILE EXECUTE-MEMBERS
# Publishes an installer that writes the command into the install folder, and
# the package directive whose execute section runs it.
kd_publish() {
  local name=$1 version=$2 command=$3 execute=$4
  local base command_name
  base="store/files/$name-$version"
  command_name=$(basename "$command")
  mkdir -p "$base"
  { printf '#!/bin/sh\ncat > %s <<'"'"'PKG_EOF'"'"'\n' "$command_name"; cat "$command"
    printf 'PKG_EOF\nchmod +x %s\n' "$command_name"; } > "$base/install.sh"
  local directive
  directive='{"package":{"pkgname":"'"$name"'","version":"'"$version"'","pkgsig":"'"$(kd_sig "$base/install.sh")"'",
 "deploy":{"type":"installer","targetname":"install.sh","netsrcpath":"/api/agents/packages/files/'"$name-$version"'/install.sh"},
 "execute":{"path":"'"$command_name"'","sig":"'"$(kd_sig "$command")"'",'"$execute"'}}}'
  echo "$directive" > "store/library/directive_${name}_$version.json"
  echo "$directive" > "store/library/directive_${name}_latest.json"
}

# Starts the service and writes the agent's configuration; sets cloud_pid.
kd_start_cloud() {
  "${build:-$root/build}/tools/localcloud/localcloud" --store store --journal journal.jsonl --url-file url.txt "$@" \
    > cloud.out 2>&1 &
  cloud_pid=$!
  for _ in $(seq 100); do [ -s url.txt ] && break; sleep 0.1; done
  cat > Kadrill.properties <<PROPS
Server = $(head -n 1 url.txt)
HTTPResponsePlugin = ${build:-$root/build}/platform/pellant/Pellant.so
DeployDir = $work/pkgs/
PROPS
}

kd_stop_cloud() { [ -z "${cloud_pid:-}" ] || kill "$cloud_pid" 2>/dev/null || true; }
