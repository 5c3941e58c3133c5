# Shared by the benchmark scripts: build the release server, start it on a
# base directory of its own, start nginx on a folder, measure with wrk.
# Source it after setting `root` to the repository root.

bench_build_server() {
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIVORA_TESTS=OFF >/dev/null
  cmake --build "$root/build/release" --target nivora-server "$@" >/dev/null
}

# bench_build_program TARGET: builds one of the benchmarks' own programs
# (bench/CMakeLists.txt) in a release tree of their own; prints its path.
bench_build_program() {
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIVORA_TESTS=OFF \
    -DNIVORA_BENCH=ON >/dev/null
  cmake --build "$root/build/bench" --target "$1" >/dev/null
  echo "$root/build/bench/bench/$1"
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# bench_log_line LOG SED: prints the first line the sed script SED prints of
# LOG, waiting up to 20 s for the server to write it; shows LOG on stderr and
# fails when it never comes.
bench_log_line() {
  local log="$1" script="$2" found=""
  for _ in $(seq 200); do
    found="$(sed -n "$script" "$log" | head -1)"
    [[ -n "$found" ]] && { echo "$found"; return 0; }
    sleep 0.1
  done
  cat "$log" >&2
  return 1
}

# bench_app_port LOG: the port of the server's start line in LOG.
bench_app_port() {
  bench_log_line "$1" 's|.*服务启动: http://localhost:\([0-9]*\).*|\1|p'
}

# bench_start_server BASE LOG: starts nivora-server with BASE as its base
# directory (the pages are copied there when missing) and sets server_pid and
# app_port from its start line.
bench_start_server() {
  local base="$1" log="$2"
  mkdir -p "$base/bin"
  [[ -d "$base/frontend" ]] || cp -r "$root/frontend" "$base/frontend"
  (cd "$base/bin" && exec "$root/build/release/bin/nivora-server" >/dev/null 2>"$log") &
  server_pid=$!
  app_port="$(bench_app_port "$log")"
}

bench_stop_server() {
  [[ -n "${server_pid:-}" ]] || return 0
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# bench_start_nginx WORK ROOT LOCATIONS: serves ROOT on a free port with the
# given extra location blocks; sets nginx_port. Its files live under WORK.
bench_start_nginx() {
  local work="$1" www="$2" locations="$3"
  chmod 755 "$work"  # nginx workers read as another user
  nginx_port="$(bench_free_port)"
  mkdir -p "$work/nginx-tmp"
  cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $www;
    $locations
  }
}
CONF
  nginx -c "$work/nginx.conf"
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0
    sleep 0.1
  done
  cat "$work/nginx-error.log"
  return 1
}

bench_stop_nginx() {
  local work="$1"
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -f "$work/nginx.pid"
}

bench_ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$1" "$2"; }
