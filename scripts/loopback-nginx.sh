# Shell functions shared by scripts/demo.sh and bench/run.sh (source this file):
# a CA and a server certificate made with the openssl command, and a real nginx
# serving one directory on a free 127.0.0.1 port, in the foreground under its
# own prefix directory, so that stopping it is one signal to one known process.

# sw_make_ca DIR: DIR/ca.crt (the CA to trust), DIR/server.crt and DIR/server.key
# (for localhost and 127.0.0.1, signed by that CA).
sw_make_ca() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.crt" -days 3 -subj "/CN=Stillwick Demo CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -out "$dir/server.crt" -days 3 -extfile "$dir/server.ext" 2>/dev/null
}

# sw_port_is_free PORT: true when nothing listens on 127.0.0.1:PORT.
sw_port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# sw_start_nginx DIR ROOT [CERT KEY]: serves ROOT on a free 127.0.0.1 port, TLS
# when a certificate is given. Sets SW_NGINX_PORT and SW_NGINX_PID; DIR holds the
# configuration, the logs and nginx's temporary files. Returns non-zero when
# nginx does not come up.
sw_start_nginx() {
  local dir=$1 root=$2 cert=${3:-} key=${4:-}
  local attempt port ssl="" tls_lines=""
  mkdir -p "$dir/logs" "$dir/tmp"
  if [ -n "$cert" ]; then
    ssl=" ssl"
    tls_lines="ssl_certificate $cert; ssl_certificate_key $key;"
  fi
  # A port can be taken between the probe and nginx's bind: try a few.
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    sw_port_is_free "$port" || continue
    cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes ${SW_NGINX_WORKERS:-1};
user root;
error_log $dir/logs/error.log warn;
pid $dir/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port$ssl;
    server_name localhost;
    root $root;
    $tls_lines
  }
}
EOF
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" &
    SW_NGINX_PID=$!
    local tries
    for tries in $(seq 1 100); do
      if ! kill -0 "$SW_NGINX_PID" 2>/dev/null; then break; fi
      if ! sw_port_is_free "$port"; then
        SW_NGINX_PORT=$port
        return 0
      fi
      sleep 0.05
    done
    sw_stop_nginx
  done
  echo "nginx did not start; see $dir/logs/error.log" >&2
  return 1
}

# sw_stop_nginx: graceful stop of the nginx that sw_start_nginx started, if any.
sw_stop_nginx() {
  if [ -n "${SW_NGINX_PID:-}" ]; then
    kill -QUIT "$SW_NGINX_PID" 2>/dev/null || true
    wait "$SW_NGINX_PID" 2>/dev/null || true
    SW_NGINX_PID=""
  fi
}
