#!/usr/bin/env bash
# Benchmark, run by hand (never part of the test suite's pass or fail), as root:
# builds the release binary, publishes two zone shapes, serves them with nginx
# on loopback (plain HTTP for every tool, and the small zone once more over TLS
# with a CA made at run time: the "tls" shape) and measures, several rounds each:
#   cold mirror:   stillwick vs aria2c -j 10 (same files, checksum checking on),
#                  each into an empty directory; over TLS stillwick with
#                  "--use-https Always --cert-path <CA>", aria2c with that CA;
#   warm refresh:  stillwick on a current mirror vs sha256sum -c over the same files;
#   peak memory:   the maximum resident set of each (/usr/bin/time %M).
# It prints medians and ratios (stillwick / peer) and writes them to
# <build>/bench/results.txt.
#
#   bash bench/run.sh     (ROUNDS=n rounds, default 5; SW_BUILD_DIR overrides the build directory;
#                          SHAPES picks shapes, default "small large tls"; SW_STILLWICK measures
#                          another stillwick executable, such as an older build, instead of this one)
#
# aria2c fetches the ".lzma" files as they are; stillwick also unpacks them. The
# "cold+" line therefore adds the time xz takes to unpack aria2c's ".lzma" files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${SW_BUILD_DIR:-build/release}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
rounds=${ROUNDS:-5}
shapes=${SHAPES:-small large tls}

bash scripts/install-deps.sh
if ! command -v aria2c >/dev/null || ! command -v xz >/dev/null || [ ! -x /usr/bin/time ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends aria2 time xz-utils
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTILLWICK_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target stillwick sw_make_zone

# shellcheck source=scripts/loopback-nginx.sh
. scripts/loopback-nginx.sh

work="$build/bench"
rm -rf "$work"
mkdir -p "$work/www"
results="$work/results.txt"
nginx_pids=""
stop_servers() {
  local pid
  for pid in $nginx_pids; do SW_NGINX_PID=$pid sw_stop_nginx; done
}
trap stop_servers EXIT

stillwick=${SW_STILLWICK:-$build/app/stillwick}
make_zone="$build/tools/sw_make_zone"

echo "== publishing the zones"
"$make_zone" publish --dir "$work/www/small" --count 2000 --size 32768 --packed-every 10 --seed 7
"$make_zone" publish --dir "$work/www/large" --count 8 --size 16777216 --packed-every 4 --seed 8
SW_NGINX_WORKERS=2 sw_start_nginx "$work/nginx" "$work/www"
nginx_pids=$SW_NGINX_PID
base="http://127.0.0.1:$SW_NGINX_PORT"
# The same files over TLS, with a certificate of a CA that only this run trusts.
sw_make_ca "$work/ca"
ca="$work/ca/ca.crt"
SW_NGINX_WORKERS=2 sw_start_nginx "$work/nginx-tls" "$work/www" "$work/ca/server.crt" "$work/ca/server.key"
nginx_pids="$nginx_pids $SW_NGINX_PID"
tls_port=$SW_NGINX_PORT

# measure LABEL COMMAND...: runs the command, appends "LABEL <seconds> <peak KiB>"
# to $work/samples; a failing command ends the benchmark.
measure() {
  local label=$1
  shift
  local start end status=0
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/time.out" "$@" >"$work/last.out" 2>"$work/last.err" || status=$?
  end=$(date +%s%N)
  if [ "$status" -ne 0 ]; then
    echo "bench: $label failed with status $status:" >&2
    tail -20 "$work/last.err" >&2
    exit 1
  fi
  local seconds kib
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  kib=$(tail -1 "$work/time.out")
  echo "$label $seconds $kib" >>"$work/samples"
  printf '  %-28s %8.3f s %8.1f MiB\n' "$label" "$seconds" "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')"
}

: >"$work/samples"
for shape in $shapes; do
  # The zone's directory, the URL stillwick's zone names, the URL aria2c fetches and each tool's TLS options.
  case $shape in
    small | large)
      zone="$work/www/$shape" url="$base/$shape" peer_url="$base/$shape"
      own_options=(--use-https Never) peer_options=()
      ;;
    tls)
      # --use-https Always turns the zone's http URL into https on the same port.
      zone="$work/www/small" url="http://127.0.0.1:$tls_port/small" peer_url="https://127.0.0.1:$tls_port/small"
      own_options=(--use-https Always --cert-path "$ca") peer_options=(--ca-certificate="$ca")
      ;;
    *)
      echo "bench: unknown shape $shape" >&2
      exit 2
      ;;
  esac
  "$make_zone" zsl --out "$work/$shape.zsl" --url "$url"
  "$make_zone" aria2-list --dir "$zone" --base "$peer_url" --out "$work/$shape.aria2"
  "$make_zone" sha256-list --dir "$zone" --out "$work/$shape.sha256"
  mirror="$work/mirror-$shape"
  peer="$work/peer-$shape"
  echo "== $shape zone, $rounds rounds"
  for round in $(seq 1 "$rounds"); do
    rm -rf "$mirror" "$peer"
    measure "$shape.cold.stillwick" "$stillwick" --path "$mirror" --zsl "$work/$shape.zsl" "${own_options[@]}"
    measure "$shape.cold.aria2c" aria2c -i "$work/$shape.aria2" -d "$peer" -j 10 --check-integrity=true \
      --allow-overwrite=true --auto-file-renaming=false --file-allocation=none --summary-interval=0 \
      --console-log-level=warn --quiet=true "${peer_options[@]}"
    # What stillwick does on top of the transfer: unpack the ".lzma" files.
    measure "$shape.cold.unlzma" find "$peer" -name "*.lzma" -exec xz --format=lzma -d -- {} +
  done
  # Both warm runs read the same current files, already in the page cache.
  for round in $(seq 1 "$rounds"); do
    measure "$shape.warm.stillwick" "$stillwick" --path "$mirror" --zsl "$work/$shape.zsl" "${own_options[@]}"
    if grep -q "Started download of " "$work/last.err"; then
      echo "bench: the warm run of the $shape zone downloaded files" >&2
      exit 1
    fi
    (cd "$mirror" && measure "$shape.warm.sha256sum" sha256sum -c --quiet --status "$work/$shape.sha256")
  done
done

# Medians of the times, maxima of the peaks, ratios stillwick / peer.
{
  echo "stillwick benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $rounds rounds, $(nproc) CPUs, nginx on 127.0.0.1"
  echo "stillwick: $stillwick"
  echo "small: 2000 files of 32 KiB (every 10th as .lzma); large: 8 files of 16 MiB (every 4th as .lzma);"
  echo "tls: the small zone over TLS (stillwick --use-https Always --cert-path, aria2c --ca-certificate)"
  awk -v shapes="$shapes" '
    { t[$1] = t[$1] " " $2; if ($3 > m[$1]) m[$1] = $3 }
    function median(list,   n, v, i, j, x) {
      n = split(list, v, " ")
      for (i = 2; i <= n; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] + 0 > x + 0; j--) v[j + 1] = v[j]; v[j + 1] = x }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function row(shape, phase, own, peer, a, b, peak) {
      printf "%-6s %-6s %12.3f %12.3f %7.2f %14.1f %10.1f  %s\n", shape, phase, a, b, (b > 0 ? a / b : 0),
        m[own] / 1024, peak / 1024, peer
    }
    END {
      printf "%-6s %-6s %12s %12s %7s %14s %10s  %s\n", "shape", "phase", "stillwick s", "peer s", "ratio",
        "stillwick MiB", "peer MiB", "peer"
      n = split(shapes, names, " ")
      for (s = 1; s <= n; s++) {
        x = names[s]
        row(x, "cold", x ".cold.stillwick", "aria2c -j 10", median(t[x ".cold.stillwick"]), median(t[x ".cold.aria2c"]),
          m[x ".cold.aria2c"])
        row(x, "cold+", x ".cold.stillwick", "aria2c -j 10, then xz -d of its .lzma files",
          median(t[x ".cold.stillwick"]), median(t[x ".cold.aria2c"]) + median(t[x ".cold.unlzma"]),
          (m[x ".cold.aria2c"] > m[x ".cold.unlzma"] ? m[x ".cold.aria2c"] : m[x ".cold.unlzma"]))
        row(x, "warm", x ".warm.stillwick", "sha256sum -c", median(t[x ".warm.stillwick"]), median(t[x ".warm.sha256sum"]),
          m[x ".warm.sha256sum"])
      }
    }' "$work/samples"
  echo "goals: small cold <= 0.50, large cold+ <= 0.75, tls cold <= 0.50, small and large warm <= 0.60, stillwick peak < 64 MiB"
  echo "samples (label, seconds, peak KiB):"
  cat "$work/samples"
} | tee "$results"
echo "== figures written to $results"
