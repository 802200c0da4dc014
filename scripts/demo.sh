#!/usr/bin/env bash
# The tool in one command, as root on a fresh Debian machine: installs what is
# needed, builds the release binary and the sample-zone publisher, publishes a
# small zone signed with the demo key, serves it over HTTPS with a real nginx on
# a free 127.0.0.1 port (certificate from a CA made here), mirrors it twice (the
# second run finds everything current) and stops nginx, also on failure.
#
#   bash scripts/demo.sh        (SW_BUILD_DIR overrides the build directory)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${SW_BUILD_DIR:-build/release}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

bash scripts/install-deps.sh
# The same configuration as the test script's release tree, so neither rebuilds
# the other's work; only the two programs the demo runs are built.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTILLWICK_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target stillwick sw_make_zone

# shellcheck source=scripts/loopback-nginx.sh
. scripts/loopback-nginx.sh

work="$build/demo"
rm -rf "$work"
mkdir -p "$work/www" "$work/mirror"
trap sw_stop_nginx EXIT

echo "== publishing a sample zone (24 files, every third one packed) in $work/www/zone"
"$build/tools/sw_make_zone" publish --dir "$work/www/zone" --count 24 --size 65536 --packed-every 3
sw_make_ca "$work/ca"
sw_start_nginx "$work/nginx" "$work/www" "$work/ca/server.crt" "$work/ca/server.key"
echo "== nginx serves it at https://localhost:$SW_NGINX_PORT/zone"
"$build/tools/sw_make_zone" zsl --out "$work/demo.zsl" --url "https://localhost:$SW_NGINX_PORT/zone"

# An explicit port serves one scheme only, so every request, the files' too,
# goes over TLS, checked against the demo CA.
command=("$build/app/stillwick" --path "$work/mirror" --zsl "$work/demo.zsl"
  --use-https Always --cert-path "$work/ca/ca.crt")

run() {
  local label=$1 log="$work/$1.log" status=0
  echo "== $label run: ${command[*]}"
  "${command[@]}" 2>"$log" || status=$?
  cat "$log"
  echo "== $label run: exit status $status"
  if [ "$status" -ne 0 ]; then
    echo "demo: the $label run failed" >&2
    exit 1
  fi
}

run first
run second
downloads=$(grep -c "Started download of " "$work/second.log" || true)
if [ "$downloads" -ne 0 ]; then
  echo "demo: the second run downloaded $downloads files; everything should have been current" >&2
  exit 1
fi
echo "== the second run found every file current; the mirror is in $work/mirror"
