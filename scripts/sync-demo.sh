#!/usr/bin/env bash
# The sync program's demo: two simulated print servers of one model, A
# configured and B as delivered; Ombrix retrieves A's whole configuration
# into a sync package and applies it to B, then the summary manifest is shown
# per section.
# Needs the programs built in $1 (Ombrix, the updater module, printsim).
# The package, the summary manifest and the logs are left in $1/demo (the
# work folder goes, and with it any TMPDIR a caller pointed into its own).
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
work=$(mktemp -d)
keep=$build/demo/sync
rm -rf "$keep"
mkdir -p "$keep"
trap 'rm -rf "$work"' EXIT
export OSTREL_SIM_ROOT=$work/sim
printsim=$build/tools/printsim/printsim
cd "$work"
# Ombrix reads Ombrix.properties beside itself: the run's own printer database,
# status file and updater module.
mkdir bin tmp
ln -s "$build/sync/Ombrix" bin/Ombrix
ombrix=$work/bin/Ombrix
cat > bin/Ombrix.properties <<PROPS
DBPath = $work/Ombrix.db
Brimlet.StatusFile = $work/status.jsonl
VUPath = $build/sync/Trovane.so
PROPS
export TMPDIR=$work/tmp

echo "== two simulated print servers: A (127.0.0.21, configured) and B (127.0.0.22, as delivered)"
"$printsim" create colour 127.0.0.21 > /dev/null
"$printsim" create factory 127.0.0.22 > /dev/null

echo "== Ombrix 127.0.0.21 --ImportPath=A.zip (retrieve A)"
"$ombrix" 127.0.0.21 --ImportPath="$work/A.zip" > retrieve.log 2>&1 || true
grep -E "Success:|Warning:|Failure:" retrieve.log || true

echo "== Ombrix 127.0.0.22 --ExportPath=A.zip --ExportManifestPath=summary.zip (apply to B; waits until B is idle)"
"$ombrix" 127.0.0.22 --ExportPath="$work/A.zip" --ExportManifestPath="$work/summary.zip" \
  > apply.log 2>&1 || true
grep -E "Success:|Warning:|Failure:" apply.log || true

echo "== what the apply did to B, per section"
if [ ! -f summary.zip ]; then
  echo "sync demo FAILED: no summary manifest (see the apply log)"
  cat apply.log
  exit 1
fi
"$printsim" summary summary.zip | tee summary.txt
cp A.zip summary.zip retrieve.log apply.log "$keep"/
echo "package: $keep/A.zip  summary manifest: $keep/summary.zip  apply log: $keep/apply.log"
result=$(sed -n 's/^package: //p' summary.txt)
echo "sync demo OK: Ombrix retrieved A and applied it to B; the apply ended with \"$result\""
