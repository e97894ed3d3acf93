#!/bin/bash
# Measures what veltod costs per request, next to the least a relay can cost:
# nginx as a plain reverse proxy (the floor) in front of the same mock
# provider, and a bare framing server (bench/echo_server) for the built-in
# model list. Everything runs on this machine, on loopback:
#
#   mock provider   nginx, HTTPS + HTTP/2, one fixed chat answer (test CA)
#   direct          h2load -> mock
#   floor           h2load, plain HTTP/1.1 kept alive -> nginx -> HTTPS -> mock:
#                   its client side is as cheap as veltod's local socket, its
#                   provider side does what veltod does; the ratios use it
#   floor over TLS  h2load, HTTPS + HTTP/2 -> nginx -> mock (raw figures only:
#                   TLS on the client side roughly doubles the proxy's CPU)
#   veltod          load_client -> veltod's socket -> mock (provider "openai")
#   HTTP door       h2load, plain HTTP/1.1 kept alive -> veltod's loopback
#                   TCP port (POST /v1/chat/completions) -> mock: the same
#                   chat beside the framed protocol, in the same pass
#   engine floor    load_client -> bench/engine_floor -> mock: libcurl with
#                   veltod's options and nothing of veltod's own work, over
#                   HTTP/2 and (floor and veltod alike) over HTTP/1.1 to an
#                   HTTPS server of the mock that speaks only HTTP/1.1
#   first delta     a streaming provider through veltod / through nginx
#   list            load_client -> veltod built-in list / echo_server
#   sizes           chats of 1 KiB .. 8 MiB: CPU per MiB against json_floor
#   reader          the request reader against json-c's strict tokener, CPU
#                   per MiB of the same texts (and of a text of many short
#                   messages with escapes, UTF-8 and numbers)
#   waiting         1,000 requests held by a silent provider, 5 bursts
#   handshakes      chats to a TLS host that closes each connection: CPU per
#                   handshake with the system bundle (plus the test CA) as
#                   the trust store, and with the test CA alone
#   syscalls        strace -c over 1,000 chats / lists
#   instructions    callgrind over 1,000 chats, veltod and the floor nginx:
#                   user-space work, a figure the machine's load leaves alone
#   spend           callgrind over 1,000 chats: the share of the usage ledger's
#                   and the limits' calls in a chat's instructions (taken out
#                   of the same run, so the chats compared are the same), and
#                   a chat answered from the answer cache beside the built-in
#                   model list
#
# Every system gets the same chat body and every reply is checked byte for
# byte. The daemon (or proxy) under test runs on its own core where there
# are two. Three repetitions, reported as min-median-max, then a table of
# ratios, written to bench/results/<date>-<commit>.md.
#
#   scripts/bench.sh            full pass (several minutes)
#   scripts/bench.sh --smoke    the same pieces with tiny counts; the table
#                               goes to standard output only
#   --only LIST                 only these parts (comma-separated: timing,
#                               syscalls, profile, stream, waiting,
#                               handshakes, instructions, spend); the table goes to standard
#                               output only, with the rows those parts fill
#   --keep DIR                  keeps the raw outputs (callgrind dumps, strace
#                               tables, perf data) in DIR, to look into
#
# Installs what it needs from Debian's packages (as root or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

SMOKE=0
ONLY=""
KEEP=""
usage() { echo "usage: scripts/bench.sh [--smoke] [--only LIST] [--keep DIR]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) SMOKE=1 ;;
    --only) [ $# -ge 2 ] || usage; ONLY=$2; shift ;;
    --keep) [ $# -ge 2 ] || usage; KEEP=$(realpath -m "$2"); shift ;;
    *) usage ;;
  esac
  shift
done
for part in ${ONLY//,/ }; do
  case "$part" in
    timing|syscalls|profile|stream|waiting|handshakes|instructions|spend) ;;
    *) echo "bench: no part named '$part'" >&2; usage ;;
  esac
done
wants() { [ -z "$ONLY" ] || [[ ",$ONLY," == *",$1,"* ]]; }  # wants PART

if [ "$SMOKE" = 1 ]; then
  REPS=1; N1=100; N64=300; NLIST1=200; NLIST64=500; NSTRACE=100
  NWAIT=100; BURSTS=2; WAIT_CPU_S=1; NSTREAM=100; NHANDSHAKE=50
  SIZES="1024:50 65536:20 1048576:4 8388608:2"
else
  REPS=3; N1=2000; N64=20000; NLIST1=5000; NLIST64=20000; NSTRACE=1000
  NWAIT=1000; BURSTS=5; WAIT_CPU_S=5; NSTREAM=1000; NHANDSHAKE=400
  SIZES="1024:2000 65536:500 1048576:64 8388608:8"
fi

# --- packages -------------------------------------------------------------
BENCH_PACKAGES="nginx nghttp2-client strace valgrind openssl curl iproute2 procps util-linux"
sh scripts/setup.sh >/dev/null
missing=""
for p in $BENCH_PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' ||
    missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "bench: installing$missing"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends $missing >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# --- build ------------------------------------------------------------------
BUILD=$ROOT/build-bench
cmake -S . -B "$BUILD" -DVELTOD_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j 2 --target veltod load_client echo_server json_floor json_reader first_delta engine_floor >/dev/null
VELTOD=$BUILD/veltod
LOAD=$BUILD/bench/load_client
ECHO_SERVER=$BUILD/bench/echo_server
JSON_FLOOR=$BUILD/bench/json_floor
JSON_READER=$BUILD/bench/json_reader
FIRST_DELTA=$BUILD/bench/first_delta
ENGINE_FLOOR=$BUILD/bench/engine_floor

# --- processes and clean-up ---------------------------------------------------
W=$(mktemp -d /tmp/veltod-bench.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.3
  for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  if [ -n "$KEEP" ]; then
    mkdir -p "$KEEP"
    cp -p "$W"/cg-* "$W"/*.strace "$W"/perf.data "$KEEP"/ 2>/dev/null || true
  fi
  rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n 8192 2>/dev/null || true

if [ "$(nproc)" -ge 2 ]; then
  ON_SUT="taskset -c 1"; ON_LOAD="taskset -c 0"; PINNING="system under test on CPU 1, load and mock on CPU 0"
else
  ON_SUT=""; ON_LOAD=""; PINNING="one CPU: not pinned"
fi
CLK_TCK=$(getconf CLK_TCK)

used_ports=" "
free_port() {
  local port
  while :; do
    port=$(( RANDOM % 20000 + 30000 ))
    case "$used_ports" in *" $port "*) continue ;; esac
    if [ -z "$(ss -Htan "sport = :$port")" ]; then
      used_ports="$used_ports$port "
      echo "$port"
      return
    fi
  done
}

wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local deadline=$(( $(date +%s) + $1 )); shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
port_open() { [ -n "$(ss -Htln "sport = :$1")" ]; }
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
die() { echo "bench: $*" >&2; exit 1; }

# --- test CA and certificate ------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=veltod bench CA" \
  -keyout "$W/ca.key" -out "$W/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
  -keyout "$W/server.key" -out "$W/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$W/san.ext"
openssl x509 -req -in "$W/server.csr" -CA "$W/ca.pem" -CAkey "$W/ca.key" \
  -CAcreateserial -days 2 -extfile "$W/san.ext" -out "$W/server.pem" 2>/dev/null

# --- bodies and expected replies ---------------------------------------------
# The chat body is what the floor and the mock receive; veltod's request is
# the same body with the provider and token added.
ANSWER_TEXT="The quick brown fox jumps over the lazy dog."
ANSWER='{"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-5.2","choices":[{"index":0,"message":{"role":"assistant","content":"'$ANSWER_TEXT'"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":10,"total_tokens":22}}'
printf '%s' "$ANSWER" > "$W/answer.json"
# The daemon's reply to that answer: its text, why the model stopped and the
# provider's token counts.
printf '{"content":"%s","finish_reason":"stop","usage":{"input_tokens":12,"output_tokens":10}}' \
  "$ANSWER_TEXT" > "$W/chat.expect"
chat_request() {  # chat_request CONTENT_BYTES: a veltod chat request
  printf '{"provider":"openai","token":"bench","model":"gpt-5.2","messages":[{"role":"user","content":"'
  head -c "$1" /dev/zero | tr '\0' 'a'
  printf '"}]}'
}
mixed_request() {  # mixed_request COUNT: COUNT short messages, escapes, UTF-8, numbers
  local text='caf\u00e9 中文 😀 a \"quoted\" line\nbreak' i
  printf '{"provider":"openai","token":"bench","model":"gpt-5.2","temperature":0.7,"messages":['
  for ((i = 0; i < $1; i++)); do
    [ "$i" = 0 ] || printf ','
    printf '{"role":"user","content":"%s %d","n":%d,"t":%d.25}' "$text" "$i" "$i" "$i"
  done
  printf ']}'
}
printf '{"model":"gpt-5.2","messages":[{"role":"user","content":"Say something short about foxes."}]}' > "$W/chat.body"
# The same chat on the HTTP door, which names the row in the model.
printf '{"model":"openai/gpt-5.2","messages":[{"role":"user","content":"Say something short about foxes."}]}' > "$W/http.body"
printf '{"provider":"openai","token":"bench","model":"gpt-5.2","messages":[{"role":"user","content":"Say something short about foxes."}]}' > "$W/chat.req"
printf '{"provider":"openai","token":"bench","model":"gpt-5.2","cache":true,"messages":[{"role":"user","content":"Say something short about foxes."}]}' > "$W/hit.req"
sed 's/}$/,"cached":true}/' "$W/chat.expect" > "$W/hit.expect"
printf '{"list_models":true}' > "$W/list.req"
printf '{"models":["zai-glm-4.6"]}' > "$W/list.expect"

# --- mock provider and floor proxy --------------------------------------------
MOCK_PORT=$(free_port)
MOCK_PLAIN_PORT=$(free_port)
MOCK_H1_PORT=$(free_port)
MOCK_H1V_PORT=$(free_port)
CLOSING_PORT=$(free_port)
PROXY_PORT=$(free_port)
PROXY_TLS_PORT=$(free_port)
STREAM_PROXY_PORT=$(free_port)
SILENT_PORT=$(free_port)
STREAM_PORT=$(free_port)

nginx_common() {  # nginx_common NAME
  cat <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $W/$1.pid;
error_log $W/$1.err warn;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $W/$1-body;
  proxy_temp_path $W/$1-proxy;
  fastcgi_temp_path $W/$1-fastcgi;
  uwsgi_temp_path $W/$1-uwsgi;
  scgi_temp_path $W/$1-scgi;
  client_max_body_size 16m;
  client_body_buffer_size 16m;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  ssl_certificate $W/server.pem;
  ssl_certificate_key $W/server.key;
EOF
}
# The mock reads each body before it answers, as a provider does: its TLS
# side buffers the body and hands it to its own plain side, which answers.
# (An nginx "return" answers without reading an HTTP/2 body; libcurl then
# waits for flow-control credit that never comes.)
{
  nginx_common mock
  cat <<EOF
  upstream mock_answer {
    server 127.0.0.1:$MOCK_PLAIN_PORT;
    keepalive 128;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$MOCK_PORT ssl http2;
    location = /v1/chat/completions {
      proxy_pass http://mock_answer;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
  # The same answer over HTTPS and HTTP/1.1 only, connections kept alive.
  server {
    listen 127.0.0.1:$MOCK_H1_PORT ssl;
    listen 127.0.0.1:$MOCK_H1V_PORT ssl;
    location = /v1/chat/completions {
      proxy_pass http://mock_answer;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
  # The same answer over HTTPS and HTTP/1.1, each connection closed after
  # its answer: every chat is a new TLS handshake.
  server {
    listen 127.0.0.1:$CLOSING_PORT ssl;
    keepalive_timeout 0;
    location = /v1/chat/completions {
      proxy_pass http://mock_answer;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
  server {
    listen 127.0.0.1:$MOCK_PLAIN_PORT;
    location = /v1/chat/completions {
      default_type application/json;
      return 200 '$ANSWER';
    }
  }
}
EOF
} > "$W/mock.conf"
{
  nginx_common proxy
  cat <<EOF
  upstream mock {
    server 127.0.0.1:$MOCK_PORT;
    keepalive 128;
    keepalive_requests 1000000;
  }
  upstream streamer {
    server 127.0.0.1:$STREAM_PORT;
    keepalive 16;
  }
  server {
    listen 127.0.0.1:$PROXY_PORT;
    listen 127.0.0.1:$PROXY_TLS_PORT ssl http2;
    location / {
      proxy_pass https://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $W/ca.pem;
      proxy_ssl_name localhost;
      proxy_ssl_session_reuse on;
    }
  }
  # The streamed chat's floor: each event goes on as it comes.
  server {
    listen 127.0.0.1:$STREAM_PROXY_PORT;
    location / {
      proxy_pass https://streamer;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $W/ca.pem;
      proxy_ssl_name localhost;
      proxy_ssl_session_reuse on;
    }
  }
}
EOF
} > "$W/proxy.conf"

$ON_LOAD "$NGINX" -p "$W" -e "$W/mock.err" -c "$W/mock.conf" &
MOCK_PID=$!; PIDS+=("$MOCK_PID")
$ON_SUT "$NGINX" -p "$W" -e "$W/proxy.err" -c "$W/proxy.conf" &
PROXY_PID=$!; PIDS+=("$PROXY_PID")
wait_for 10 port_open "$MOCK_PORT" || die "mock nginx did not start: $(cat "$W/mock.err")"
wait_for 10 port_open "$PROXY_PORT" || die "proxy nginx did not start: $(cat "$W/proxy.err")"

$ON_LOAD node "$ROOT/bench/silent_provider.js" "$W/server.pem" "$W/server.key" \
  "$W/answer.json" "$SILENT_PORT" "$W/silent.status" &
SILENT_PID=$!; PIDS+=("$SILENT_PID")
wait_for 10 port_open "$SILENT_PORT" || die "silent provider did not start"

# Both HTTP paths must give the mock's answer byte for byte.
for url in "https://127.0.0.1:$MOCK_PORT" "https://127.0.0.1:$PROXY_TLS_PORT" \
  "http://127.0.0.1:$PROXY_PORT"; do
  curl -sS --cacert "$W/ca.pem" -H 'content-type: application/json' \
    --data-binary "@$W/chat.body" "$url/v1/chat/completions" > "$W/check.out"
  cmp -s "$W/check.out" "$W/answer.json" || die "$url answered: $(cat "$W/check.out")"
done

# --- veltod and the echo server ----------------------------------------------
# start_veltod NAME PROVIDER_PORT [CA_FILE [SETTING]]: sets VPID and VSOCK;
# the trust store is the test CA unless CA_FILE names another bundle;
# SETTING (NAME=VALUE) is one more setting.
start_veltod() {
  mkdir -p "$W/$1"
  VSOCK=$W/$1/.velto.sock
  # Detached, as deployed; the pid is found through its listening socket.
  env HOME="$W/$1" VELTOD_OPENAI_HOST="127.0.0.1:$2" SSL_CERT_FILE="${3:-$W/ca.pem}" \
    NO_PROXY='*' ${4:+"$4"} $ON_SUT "$VELTOD" || die "veltod did not start"
  wait_for 10 test -S "$VSOCK" || die "veltod made no socket"
  VPID=$(ss -Hxlp | grep -F " $VSOCK " | grep -o "pid=[0-9]*" | head -1 | cut -d= -f2 || true)
  [ -n "$VPID" ] || die "cannot find veltod's pid"
  PIDS+=("$VPID")
}
HTTP_PORT=$(free_port)
start_veltod home "$MOCK_PORT" "" "VELTOD_HTTP_LISTEN=127.0.0.1:$HTTP_PORT"
DPID=$VPID; DSOCK=$VSOCK
wait_for 10 port_open "$HTTP_PORT" || die "veltod's HTTP door did not listen"
# The door's answer to the bench chat is the chat.completion of the mock's.
curl -sS -H 'content-type: application/json' --data-binary "@$W/http.body" \
  "http://127.0.0.1:$HTTP_PORT/v1/chat/completions" > "$W/check.out"
grep -q '"object":"chat.completion"' "$W/check.out" &&
  grep -qF "\"content\":\"$ANSWER_TEXT\"" "$W/check.out" ||
  die "the HTTP door answered: $(cat "$W/check.out")"

$ON_SUT "$ECHO_SERVER" --socket "$W/echo.sock" --reply "$W/list.expect" &
ECHO_PID=$!; PIDS+=("$ECHO_PID")
wait_for 10 test -S "$W/echo.sock" || die "echo_server did not start"

# The engine floor over HTTP/2 to the mock, and over HTTP/1.1 to its
# HTTP/1.1 server, beside a second veltod whose row points there. The floor
# is sent the provider body and answers with the provider's answer.
start_floor() {  # start_floor NAME PORT [--http1.1]: sets FLOOR_PID, FLOOR_SOCK
  FLOOR_SOCK=$W/$1.sock
  $ON_SUT "$ENGINE_FLOOR" --socket "$FLOOR_SOCK" --cacert "$W/ca.pem" \
    --url "https://127.0.0.1:$2/v1/chat/completions" "${@:3}" &
  FLOOR_PID=$!; PIDS+=("$FLOOR_PID")
  wait_for 10 test -S "$FLOOR_SOCK" || die "engine_floor $1 did not start"
}
start_floor engine2 "$MOCK_PORT"
E2PID=$FLOOR_PID; E2SOCK=$FLOOR_SOCK
start_floor engine1 "$MOCK_H1_PORT" --http1.1
E1PID=$FLOOR_PID; E1SOCK=$FLOOR_SOCK
start_veltod h1 "$MOCK_H1V_PORT"
H1PID=$VPID; H1SOCK=$VSOCK

# --- measuring ------------------------------------------------------------------
METRICS=$W/metrics
: > "$METRICS"
rec() { echo "$1 $2" >> "$METRICS"; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" "$2"; }  # field NAME FILE
TOTAL_ERRORS=0

# h2load_run TAG URL CONCURRENCY COUNT [BODY]: records TAG_{rps,p50,p99};
# errors (anything but a 2xx answer) are counted. An http:// URL is spoken
# as HTTP/1.1, each connection kept alive. BODY is the chat body's file
# (the floor's, chat.body, by default).
h2load_run() {
  local log=$W/h2.log out=$W/h2.out h1=""
  case "$2" in http://*) h1=--h1 ;; esac
  rm -f "$log"
  $ON_LOAD h2load $h1 -n "$4" -c "$3" -m 1 -d "${5:-$W/chat.body}" \
    -H 'content-type: application/json' -H 'authorization: Bearer bench' \
    --log-file="$log" "$2/v1/chat/completions" > "$out" 2>&1 || true
  local ok
  ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' "$out")
  if [ "${ok:-0}" != "$4" ]; then
    echo "bench: $1: only ${ok:-0} of $4 answered 2xx" >&2
    TOTAL_ERRORS=$(( TOTAL_ERRORS + $4 - ${ok:-0} ))
  fi
  rec "${1}_rps" "$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' "$out")"
  cut -f3 "$log" | sort -n > "$W/h2.sorted"
  local n
  n=$(wc -l < "$W/h2.sorted")
  rec "${1}_p50" "$(sed -n "$(( (n * 50 + 99) / 100 ))p" "$W/h2.sorted")"
  rec "${1}_p99" "$(sed -n "$(( (n * 99 + 99) / 100 ))p" "$W/h2.sorted")"
}

# load_run TAG SOCKET REQUEST EXPECT CONCURRENCY COUNT: records
# TAG_{rps,p50,p99}; leaves load_client's output in $W/lc.out.
load_run() {
  $ON_LOAD "$LOAD" --socket "$2" --request "$3" --expect "$4" \
    --concurrency "$5" --count "$6" > "$W/lc.out" 2> "$W/lc.err" || true
  local errors differing
  errors=$(field errors "$W/lc.out"); differing=$(field differing "$W/lc.out")
  if [ "${errors:-1}" != 0 ] || [ "${differing:-1}" != 0 ]; then
    echo "bench: $1: errors ${errors:-?}, differing ${differing:-?}" >&2
    cat "$W/lc.err" >&2
    TOTAL_ERRORS=$(( TOTAL_ERRORS + ${errors:-1} + ${differing:-0} ))
  fi
  rec "${1}_rps" "$(field rps "$W/lc.out")"
  rec "${1}_p50" "$(field p50_us "$W/lc.out")"
  rec "${1}_p99" "$(field p99_us "$W/lc.out")"
}

# with_cpu TAG PID COUNT COMMAND...: runs COMMAND, records TAG_cpu (CPU
# microseconds of PID per request).
with_cpu() {
  local tag=$1 pid=$2 count=$3 before after; shift 3
  before=$(cpu_ticks "$pid")
  "$@"
  after=$(cpu_ticks "$pid")
  rec "${tag}_cpu" "$(( (after - before) * 1000000 / CLK_TCK / count ))"
}

LOAD_AT_START=$(cut -d' ' -f1-3 /proc/loadavg)
echo "bench: warming up"
h2load_run warm "https://127.0.0.1:$MOCK_PORT" 4 200
h2load_run warm "http://127.0.0.1:$PROXY_PORT" 4 200
h2load_run warm "https://127.0.0.1:$PROXY_TLS_PORT" 4 200
load_run warm "$DSOCK" "$W/chat.req" "$W/chat.expect" 4 200
h2load_run warm "http://127.0.0.1:$HTTP_PORT" 4 200 "$W/http.body"
load_run warm "$W/echo.sock" "$W/list.req" "$W/list.expect" 4 200
load_run warm "$E2SOCK" "$W/chat.body" "$W/answer.json" 4 200
load_run warm "$E1SOCK" "$W/chat.body" "$W/answer.json" 4 200
load_run warm "$H1SOCK" "$W/chat.req" "$W/chat.expect" 4 200

for size_count in $SIZES; do
  size=${size_count%%:*}
  chat_request "$size" > "$W/size-$size.req"
done
mixed_request 8000 > "$W/mixed.req"
MIXED_READS=$([ "$SMOKE" = 1 ] && echo 2 || echo 40)
reader_run() {  # reader_run TAG BODY COUNT: the reader beside json-c's tokener
  $ON_SUT "$JSON_READER" --body "$2" --iterations "$3" > "$W/jr.out"
  rec "reader$1_ms_per_mib" "$(field reader_ms_per_mib "$W/jr.out")"
  rec "tokener$1_ms_per_mib" "$(field tokener_ms_per_mib "$W/jr.out")"
}

if wants timing; then
  for rep in $(seq "$REPS"); do
    echo "bench: repetition $rep of $REPS"
    for c in 1 64; do
      n=$N1; nl=$NLIST1
      [ "$c" = 64 ] && { n=$N64; nl=$NLIST64; }
      h2load_run "direct_c$c" "https://127.0.0.1:$MOCK_PORT" "$c" "$n"
      with_cpu "floor_c$c" "$PROXY_PID" "$n" \
        h2load_run "floor_c$c" "http://127.0.0.1:$PROXY_PORT" "$c" "$n"
      with_cpu "floortls_c$c" "$PROXY_PID" "$n" \
        h2load_run "floortls_c$c" "https://127.0.0.1:$PROXY_TLS_PORT" "$c" "$n"
      with_cpu "veltod_c$c" "$DPID" "$n" \
        load_run "veltod_c$c" "$DSOCK" "$W/chat.req" "$W/chat.expect" "$c" "$n"
      with_cpu "http_c$c" "$DPID" "$n" \
        h2load_run "http_c$c" "http://127.0.0.1:$HTTP_PORT" "$c" "$n" "$W/http.body"
      with_cpu "engine2_c$c" "$E2PID" "$n" \
        load_run "engine2_c$c" "$E2SOCK" "$W/chat.body" "$W/answer.json" "$c" "$n"
      with_cpu "veltodh1_c$c" "$H1PID" "$n" \
        load_run "veltodh1_c$c" "$H1SOCK" "$W/chat.req" "$W/chat.expect" "$c" "$n"
      with_cpu "engine1_c$c" "$E1PID" "$n" \
        load_run "engine1_c$c" "$E1SOCK" "$W/chat.body" "$W/answer.json" "$c" "$n"
      with_cpu "list_c$c" "$DPID" "$nl" \
        load_run "list_c$c" "$DSOCK" "$W/list.req" "$W/list.expect" "$c" "$nl"
      with_cpu "echo_c$c" "$ECHO_PID" "$nl" \
        load_run "echo_c$c" "$W/echo.sock" "$W/list.req" "$W/list.expect" "$c" "$nl"
    done
    for size_count in $SIZES; do
      size=${size_count%%:*}; count=${size_count##*:}
      bytes=$(stat -c %s "$W/size-$size.req")
      before=$(cpu_ticks "$DPID")
      load_run "size$size" "$DSOCK" "$W/size-$size.req" "$W/chat.expect" 1 "$count"
      after=$(cpu_ticks "$DPID")
      rec "size${size}_ms_per_mib" "$(awk -v t=$(( after - before )) -v hz="$CLK_TCK" \
        -v n="$count" -v b="$bytes" 'BEGIN { printf "%.2f", t * 1000 / hz / (n * b / 1048576) }')"
      $ON_SUT "$JSON_FLOOR" --body "$W/size-$size.req" --iterations "$count" > "$W/jf.out"
      rec "json${size}_ms_per_mib" "$(field ms_per_mib "$W/jf.out")"
      reader_run "$size" "$W/size-$size.req" "$count"
    done
    reader_run mixed "$W/mixed.req" "$MIXED_READS"
    rec rss_kb "$(rss_kb "$DPID")"
  done
fi
# Connections the HTTP/1.1 veltod opened to its mock over the whole pass: the
# ones open now and the ones it closed (in TIME_WAIT on its side).
h1_connections() {  # h1_connections PORT
  ss -Htan state established state time-wait "dport = :$1" | wc -l
}
H1_CONNECTIONS=$(h1_connections "$MOCK_H1V_PORT")

# --- system calls -----------------------------------------------------------------
# strace_run TAG PID COUNT COMMAND...: records TAG_syscalls per request and
# keeps the top of strace's table in $W/TAG.strace.
strace_run() {
  local tag=$1 pid=$2 count=$3; shift 3
  strace -c -f -q -o "$W/$tag.strace" -p "$pid" &
  local spid=$!
  PIDS+=("$spid")
  sleep 1  # attaching takes a moment
  "$@"
  kill -INT "$spid"; wait "$spid" 2>/dev/null || true
  local calls
  calls=$(awk '$NF == "total" { print $4 }' "$W/$tag.strace")
  rec "${tag}_syscalls" "$(awk -v c="${calls:-0}" -v n="$count" 'BEGIN { printf "%.1f", c / n }')"
}
if wants syscalls; then
  echo "bench: counting system calls"
  strace_run sys_veltod_chat "$DPID" "$NSTRACE" \
    load_run sv "$DSOCK" "$W/chat.req" "$W/chat.expect" 1 "$NSTRACE"
  strace_run sys_veltod_list "$DPID" "$NSTRACE" \
    load_run sl "$DSOCK" "$W/list.req" "$W/list.expect" 1 "$NSTRACE"
  strace_run sys_floor_chat "$PROXY_PID" "$NSTRACE" \
    h2load_run sf "http://127.0.0.1:$PROXY_PORT" 1 "$NSTRACE"
  # At 1 client and at full speed (64), the engine floor and veltod over
  # HTTP/2 and HTTP/1.1.
  for c in 1 64; do
    strace_run "sys_veltod2_c$c" "$DPID" "$NSTRACE" \
      load_run sv "$DSOCK" "$W/chat.req" "$W/chat.expect" "$c" "$NSTRACE"
    strace_run "sys_engine2_c$c" "$E2PID" "$NSTRACE" \
      load_run se2 "$E2SOCK" "$W/chat.body" "$W/answer.json" "$c" "$NSTRACE"
    strace_run "sys_veltod1_c$c" "$H1PID" "$NSTRACE" \
      load_run sv1 "$H1SOCK" "$W/chat.req" "$W/chat.expect" "$c" "$NSTRACE"
    strace_run "sys_engine1_c$c" "$E1PID" "$NSTRACE" \
      load_run se1 "$E1SOCK" "$W/chat.body" "$W/answer.json" "$c" "$NSTRACE"
    strace_run "sys_nginx_c$c" "$PROXY_PID" "$NSTRACE" \
      h2load_run sf "http://127.0.0.1:$PROXY_PORT" "$c" "$NSTRACE"
  done
  strace_run sys_echo_list "$ECHO_PID" "$NSTRACE" \
    load_run se "$W/echo.sock" "$W/list.req" "$W/list.expect" 1 "$NSTRACE"
fi

# --- a profile, where perf can sample ----------------------------------------------
PROFILE=""
PROFILE_DSO=""
if wants profile && command -v perf >/dev/null 2>&1 &&
   perf record -e cpu-clock -o "$W/perf.probe" true >/dev/null 2>&1; then
  echo "bench: profiling chats"
  perf record -e cpu-clock -F 2000 -o "$W/perf.data" -p "$DPID" >/dev/null 2>&1 &
  PERF_PID=$!; PIDS+=("$PERF_PID")
  sleep 1
  load_run pf "$DSOCK" "$W/chat.req" "$W/chat.expect" 64 "$N64"
  kill -INT "$PERF_PID"; wait "$PERF_PID" 2>/dev/null || true
  PROFILE=$(perf report -i "$W/perf.data" --stdio --sort dso,symbol 2>/dev/null |
    grep -E '^ +[0-9.]+%' | sed 's/ *$//' | head -25 || true)
  # Self time by library: where the rest of the work lies.
  PROFILE_DSO=$(perf report -i "$W/perf.data" --stdio --sort dso 2>/dev/null |
    grep -E '^ +[0-9.]+%' | sed 's/ *$//' | head -12 || true)
fi

# --- time to the first delta of a streamed chat ----------------------------------
# The provider stamps its first event with the monotonic clock; first_delta
# reads the same clock when that event's delta frame arrives.
if wants stream; then
  $ON_LOAD node "$ROOT/bench/stream_provider.js" "$W/server.pem" "$W/server.key" \
    "$STREAM_PORT" &
  STREAM_PID=$!; PIDS+=("$STREAM_PID")
  wait_for 10 port_open "$STREAM_PORT" || die "streaming provider did not start"
  # Going direct first: one kept-alive HTTPS/HTTP/2 connection to the provider.
  $ON_LOAD "$FIRST_DELTA" --direct "$STREAM_PORT" --cacert "$W/ca.pem" --count "$NSTREAM" \
    > "$W/first_delta_direct.out" || die "first_delta direct: $(cat "$W/first_delta_direct.out")"
  FIRST_DELTA_DIRECT_LINE=$(head -1 "$W/first_delta_direct.out")
  rec fd_direct_p50 "$(field first_delta_p50_us "$W/first_delta_direct.out")"
  rec fd_direct_p99 "$(field first_delta_p99_us "$W/first_delta_direct.out")"
  start_veltod stream "$STREAM_PORT"
  $ON_LOAD "$FIRST_DELTA" --socket "$VSOCK" --count "$NSTREAM" > "$W/first_delta.out" ||
    die "first_delta: $(cat "$W/first_delta.out")"
  FIRST_DELTA_LINE=$(head -1 "$W/first_delta.out")
  rec fd_veltod_p50 "$(field first_delta_p50_us "$W/first_delta.out")"
  rec fd_veltod_p99 "$(field first_delta_p99_us "$W/first_delta.out")"
  $ON_LOAD "$FIRST_DELTA" --http "$STREAM_PROXY_PORT" --count "$NSTREAM" > "$W/first_delta_floor.out" ||
    die "first_delta through nginx: $(cat "$W/first_delta_floor.out")"
  FIRST_DELTA_FLOOR_LINE=$(head -1 "$W/first_delta_floor.out")
  rec fd_floor_p50 "$(field first_delta_p50_us "$W/first_delta_floor.out")"
  rec fd_floor_p99 "$(field first_delta_p99_us "$W/first_delta_floor.out")"
  kill "$VPID" 2>/dev/null || true
fi

# --- requests waiting on a silent provider ----------------------------------------
if wants waiting; then
  echo "bench: $BURSTS bursts of $NWAIT waiting requests"
  start_veltod silent "$SILENT_PORT"
  WPID=$VPID; WSOCK=$VSOCK
  load_run wait_warm "$WSOCK" "$W/list.req" "$W/list.expect" 1 10
  held_count() { sed -n 's/^held=\([0-9]*\).*/\1/p' "$W/silent.status"; }
  WAIT_RSS_FRESH=$(rss_kb "$WPID")
  # The first transfers bring in TLS, its tables and the code of the transfer
  # path once for the daemon's life: the starting figure is read after a few
  # answered chats, once the daemon has had a second to trim.
  kill -USR1 "$SILENT_PID"; sleep 0.2
  load_run wait_warm "$WSOCK" "$W/chat.req" "$W/chat.expect" 1 10
  sleep 1.5
  WAIT_RSS_BEFORE=$(rss_kb "$WPID")
  WAIT_ROWS=""
  for burst in $(seq "$BURSTS"); do
    kill -USR2 "$SILENT_PID"; sleep 0.2
    $ON_LOAD "$LOAD" --socket "$WSOCK" --request "$W/chat.req" --expect "$W/chat.expect" \
      --concurrency "$NWAIT" --count "$NWAIT" --timeout-ms 60000 > "$W/wait.out" 2>&1 &
    lpid=$!; PIDS+=("$lpid")
    # Wait until every request has reached the provider, or until no more come.
    last=-1; stable=0
    for _ in $(seq 600); do
      held=$(held_count); held=${held:-0}
      [ "$held" -ge "$NWAIT" ] && break
      if [ "$held" = "$last" ]; then stable=$(( stable + 1 )); else stable=0; fi
      [ "$stable" -ge 100 ] && break  # 5 s without a new request
      last=$held
      sleep 0.05
    done
    held=$(held_count)
    conns=$(ss -Htn state established "dport = :$SILENT_PORT" | wc -l)
    rss_wait=$(rss_kb "$WPID")
    before=$(cpu_ticks "$WPID"); sleep "$WAIT_CPU_S"; after=$(cpu_ticks "$WPID")
    cpu_wait=$(awk -v t=$(( after - before )) -v hz="$CLK_TCK" -v s="$WAIT_CPU_S" \
      'BEGIN { printf "%.1f", t * 1000 / hz / s }')
    # Every held request is answered, and so is any the daemon still had queued.
    kill -USR1 "$SILENT_PID"
    wait "$lpid" || true
    ok=$(field ok "$W/wait.out"); errors=$(field errors "$W/wait.out")
    differing=$(field differing "$W/wait.out")
    [ "${ok:-0}" = "$NWAIT" ] || TOTAL_ERRORS=$(( TOTAL_ERRORS + NWAIT - ${ok:-0} ))
    sleep 0.5
    rss_after=$(rss_kb "$WPID")
    WAIT_ROWS="$WAIT_ROWS| $burst | $held | $conns | $rss_wait | $cpu_wait | ${ok:-0} | ${errors:-?} | ${differing:-?} | $rss_after |
  "
  done
  WAIT_RSS_END=$(rss_kb "$WPID")
  kill "$WPID" 2>/dev/null || true
fi

# --- TLS handshakes --------------------------------------------------------------
# Chats one at a time to the mock's closing server: each one connects and
# shakes hands anew. The trust store is the system's bundle with the test CA
# added (a daemon that trusts what a Debian machine trusts, and the mock),
# and beside it the test CA alone; the CPU per chat is the daemon's.
if wants handshakes; then
  echo "bench: handshakes to a host that closes each connection"
  SYSTEM_BUNDLE=/etc/ssl/certs/ca-certificates.crt
  [ -s "$SYSTEM_BUNDLE" ] || die "no system bundle at $SYSTEM_BUNDLE"
  cat "$SYSTEM_BUNDLE" "$W/ca.pem" > "$W/bundle.pem"
  HANDSHAKE_CERTS=$(grep -c 'BEGIN CERTIFICATE' "$W/bundle.pem")
  start_veltod hs_bundle "$CLOSING_PORT" "$W/bundle.pem"
  HS_BUNDLE_PID=$VPID; HS_BUNDLE_SOCK=$VSOCK
  start_veltod hs_one "$CLOSING_PORT"
  HS_ONE_PID=$VPID; HS_ONE_SOCK=$VSOCK
  load_run hs_warm "$HS_BUNDLE_SOCK" "$W/chat.req" "$W/chat.expect" 1 10
  load_run hs_warm "$HS_ONE_SOCK" "$W/chat.req" "$W/chat.expect" 1 10
  for rep in $(seq "$REPS"); do
    with_cpu hs_bundle "$HS_BUNDLE_PID" "$NHANDSHAKE" \
      load_run hs_bundle "$HS_BUNDLE_SOCK" "$W/chat.req" "$W/chat.expect" 1 "$NHANDSHAKE"
    with_cpu hs_one "$HS_ONE_PID" "$NHANDSHAKE" \
      load_run hs_one "$HS_ONE_SOCK" "$W/chat.req" "$W/chat.expect" 1 "$NHANDSHAKE"
  done
  # Every chat had a connection of its own.
  HANDSHAKE_CONNECTIONS=$(ss -Htan state time-wait "( sport = :$CLOSING_PORT or dport = :$CLOSING_PORT )" | wc -l)
  kill "$HS_BUNDLE_PID" "$HS_ONE_PID" 2>/dev/null || true
fi

# --- user-space instructions per chat ----------------------------------------------
# callgrind counts what each process runs in user space (the kernel's share is
# not in it), the same whatever else the machine is doing. Its counters are
# zeroed and dumped by callgrind_control, whose commands a process takes up
# only when it runs: one request after each lets it.
wants instructions && echo "bench: counting instructions"
cg_total() {  # cg_total FILE: the instructions a callgrind dump holds
  sed -n 's/^\(summary\|totals\): *\([0-9]*\).*/\2/p' "$1" | head -1
}
# cg_run TAG PID WAKE COUNT COMMAND...: records TAG_instructions per request;
# WAKE is a command making one request.
cg_run() {
  local tag=$1 pid=$2 wake=$3 count=$4; shift 4
  callgrind_control -z "$pid" >/dev/null 2>&1; $wake
  callgrind_control -z "$pid" >/dev/null 2>&1; $wake
  callgrind_control -z "$pid" >/dev/null 2>&1
  "$@"
  callgrind_control -d "$pid" >/dev/null 2>&1; $wake
  sleep 1
  local dump
  dump=$(ls -t "$W/cg-${tag%%_*}".*.* 2>/dev/null | head -1)
  [ -n "$dump" ] || { echo "bench: no callgrind dump for $tag" >&2; return; }
  rec "${tag}_instructions" "$(( $(cg_total "$dump") / (count + 1) ))"
}
# A process under callgrind runs slowly: the connections a run at 64 clients
# needs toward an HTTP/1.1 server are made by two such runs first, and the
# libcurl processes count 64 clients before 1 (libcurl reuses no connection
# idle for two minutes, which the 63 left idle by a slow run at 1 client
# may be), so that the count has no handshakes in it (a new connection under
# callgrind is tens of millions of instructions: OpenSSL's generic code).
cg_warm_up() {  # cg_warm_up COMMAND...: runs COMMAND 64 NSTRACE twice
  "$@" 64 "$NSTRACE"
  "$@" 64 "$NSTRACE"
}
cg_wake_veltod() { load_run cgw "$VSOCK" "$W/chat.req" "$W/chat.expect" 1 1; }
cg_wake_floor() { h2load_run cgw "http://127.0.0.1:$PROXY_PORT" 1 1; }
if wants instructions && command -v valgrind >/dev/null 2>&1; then
  mkdir -p "$W/cg"
  env HOME="$W/cg" VELTOD_OPENAI_HOST="127.0.0.1:$MOCK_PORT" SSL_CERT_FILE="$W/ca.pem" \
    NO_PROXY='*' $ON_SUT valgrind --tool=callgrind --callgrind-out-file="$W/cg-veltod.%p" \
    "$VELTOD" --foreground 2> "$W/cg-veltod.err" &
  CG_PID=$!; PIDS+=("$CG_PID")
  VSOCK=$W/cg/.velto.sock
  wait_for 60 test -S "$VSOCK" || die "veltod under valgrind made no socket"
  cg_warm_up load_run cgw "$VSOCK" "$W/chat.req" "$W/chat.expect"
  for c in 64 1; do
    cg_run "veltod_c$c" "$CG_PID" cg_wake_veltod "$NSTRACE" \
      load_run cg "$VSOCK" "$W/chat.req" "$W/chat.expect" "$c" "$NSTRACE"
  done
  kill "$CG_PID" 2>/dev/null || true
  # veltod with its row over HTTP/1.1, the same way.
  mkdir -p "$W/cgh1"
  env HOME="$W/cgh1" VELTOD_OPENAI_HOST="127.0.0.1:$MOCK_H1V_PORT" SSL_CERT_FILE="$W/ca.pem" \
    NO_PROXY='*' $ON_SUT valgrind --tool=callgrind --callgrind-out-file="$W/cg-veltodh1.%p" \
    "$VELTOD" --foreground 2> "$W/cg-veltodh1.err" &
  CG_PID=$!; PIDS+=("$CG_PID")
  VSOCK=$W/cgh1/.velto.sock
  wait_for 60 test -S "$VSOCK" || die "veltod under valgrind made no socket"
  cg_warm_up load_run cgw "$VSOCK" "$W/chat.req" "$W/chat.expect"
  for c in 64 1; do
    cg_run "veltodh1_c$c" "$CG_PID" cg_wake_veltod "$NSTRACE" \
      load_run cg "$VSOCK" "$W/chat.req" "$W/chat.expect" "$c" "$NSTRACE"
  done
  kill "$CG_PID" 2>/dev/null || true
  # The engine floor over HTTP/2 and over HTTP/1.1.
  for h in 2 1; do
    port=$MOCK_PORT; flag=""
    [ "$h" = 1 ] && { port=$MOCK_H1_PORT; flag=--http1.1; }
    ESOCK=$W/cg-engine$h.sock
    # shellcheck disable=SC2086
    $ON_SUT valgrind --tool=callgrind --callgrind-out-file="$W/cg-engine$h.%p" \
      "$ENGINE_FLOOR" --socket "$ESOCK" --cacert "$W/ca.pem" \
      --url "https://127.0.0.1:$port/v1/chat/completions" $flag 2> "$W/cg-engine$h.err" &
    CG_PID=$!; PIDS+=("$CG_PID")
    wait_for 60 test -S "$ESOCK" || die "engine_floor under valgrind made no socket"
    cg_wake_engine() { load_run cgw "$ESOCK" "$W/chat.body" "$W/answer.json" 1 1; }
    cg_warm_up load_run cgw "$ESOCK" "$W/chat.body" "$W/answer.json"
    for c in 64 1; do
      cg_run "engine${h}_c$c" "$CG_PID" cg_wake_engine "$NSTRACE" \
        load_run cg "$ESOCK" "$W/chat.body" "$W/answer.json" "$c" "$NSTRACE"
    done
    kill "$CG_PID" 2>/dev/null || true
  done
  # The floor nginx again, under callgrind, on the same ports.
  kill "$PROXY_PID" 2>/dev/null || true
  wait_for 10 sh -c "! ss -Htln 'sport = :$PROXY_PORT' | grep -q ." || die "the floor nginx did not stop"
  $ON_SUT valgrind --tool=callgrind --callgrind-out-file="$W/cg-floor.%p" \
    "$NGINX" -p "$W" -e "$W/proxy.err" -c "$W/proxy.conf" 2> "$W/cg-floor.err" &
  CG_PID=$!; PIDS+=("$CG_PID")
  wait_for 60 port_open "$PROXY_PORT" || die "the floor nginx under valgrind did not start"
  # 64 kept-alive connections to the mock, as after the runs above.
  h2load_run cgw "http://127.0.0.1:$PROXY_PORT" 64 640
  for c in 1 64; do
    cg_run "floor_c$c" "$CG_PID" cg_wake_floor "$NSTRACE" \
      h2load_run cg "http://127.0.0.1:$PROXY_PORT" "$c" "$NSTRACE"
  done
  kill "$CG_PID" 2>/dev/null || true
fi

# --- what spending costs a chat ------------------------------------------------------
# The ledger and the limits are always on, so "without them" is the same run
# with their calls taken out: callgrind's inclusive count of each entry point
# (the ledger's line for a request, the batch written to SQLite about once a
# second, the executable read for a connection, the limits' admission and
# end), summed per chat. Under valgrind a chat takes far longer than it
# does natively, so the once-a-second batch weighs more here than it does in
# use. A cache hit and the built-in list are counted the same way, one after
# the other in the same daemon.
LEDGER_CALLS='record_usage|request_counts|process_executable|store_usage_now|admit_by_limits|limit_request_ended'
cg_calls() {  # cg_calls FILE PATTERN: inclusive instructions of those functions
  callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$1" 2>/dev/null |
    grep -E ":($2)\(" | awk '{ gsub(",", "", $1); n += $1 } END { print n + 0 }'
}
cg_wake_hit() { load_run cgw "$VSOCK" "$W/hit.req" "$W/hit.expect" 1 1; }
cg_wake_list() { load_run cgw "$VSOCK" "$W/list.req" "$W/list.expect" 1 1; }
if wants spend && command -v valgrind >/dev/null 2>&1; then
  echo "bench: counting what spending costs a chat"
  mkdir -p "$W/sp"
  env HOME="$W/sp" VELTOD_OPENAI_HOST="127.0.0.1:$MOCK_PORT" SSL_CERT_FILE="$W/ca.pem" \
    NO_PROXY='*' $ON_SUT valgrind --tool=callgrind --callgrind-out-file="$W/cg-spend.%p" \
    "$VELTOD" --foreground 2> "$W/cg-spend.err" &
  CG_PID=$!; PIDS+=("$CG_PID")
  VSOCK=$W/sp/.velto.sock
  wait_for 60 test -S "$VSOCK" || die "veltod under valgrind made no socket"
  load_run cgw "$VSOCK" "$W/chat.req" "$W/chat.expect" 64 640
  # The first chat that asks for the cache is its provider's answer.
  load_run cgw "$VSOCK" "$W/hit.req" "$W/chat.expect" 1 1
  for rep in $(seq "$REPS"); do
    cg_run spend_chat "$CG_PID" cg_wake_veltod "$NSTRACE" \
      load_run cg "$VSOCK" "$W/chat.req" "$W/chat.expect" 1 "$NSTRACE"
    dump=$(ls -t "$W"/cg-spend.*.* | head -1)
    rec spend_ledger_instructions "$(( $(cg_calls "$dump" "$LEDGER_CALLS") / (NSTRACE + 1) ))"
    cg_run spend_hit "$CG_PID" cg_wake_hit "$NSTRACE" \
      load_run cg "$VSOCK" "$W/hit.req" "$W/hit.expect" 1 "$NSTRACE"
    cg_run spend_list "$CG_PID" cg_wake_list "$NSTRACE" \
      load_run cg "$VSOCK" "$W/list.req" "$W/list.expect" 1 "$NSTRACE"
  done
  kill "$CG_PID" 2>/dev/null || true
  # The same two natively, in CPU time (the kernel's share included), on
  # the daemon of the timing runs: the machine's load shows in these.
  load_run cgw "$DSOCK" "$W/hit.req" "$W/chat.expect" 1 1
  for rep in $(seq "$REPS"); do
    with_cpu spend_hit "$DPID" "$NLIST1" \
      load_run spend_hit "$DSOCK" "$W/hit.req" "$W/hit.expect" 1 "$NLIST1"
    with_cpu spend_list "$DPID" "$NLIST1" \
      load_run spend_list "$DSOCK" "$W/list.req" "$W/list.expect" 1 "$NLIST1"
  done
fi

# --- the table ----------------------------------------------------------------------
mmm() {  # min-median-max of a metric over the repetitions
  awk -v k="$1" '$1 == k { print $2 }' "$METRICS" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a";
         else if (NR == 1) print v[1]; else printf "%s–%s–%s", v[1], v[int((NR + 1) / 2)], v[NR] }'
}
med() {
  awk -v k="$1" '$1 == k { print $2 }' "$METRICS" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'
}
ratio() {  # ratio A B: A / B of two numbers, two decimals
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'
}
diff_of() { awk -v a="$1" -v b="$2" 'BEGIN { print a - b }'; }

COMMIT=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
DATE=$(date -u +%Y-%m-%d)
{
  echo "# veltod benchmark, $DATE, commit $COMMIT"
  echo
  [ "$SMOKE" = 1 ] && echo "**Smoke pass: tiny counts, the figures mean nothing.**" && echo
  echo "Machine: $(nproc) CPUs ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)), $(uname -r); $PINNING."
  echo "Pieces: $("$NGINX" -v 2>&1 | sed 's/.*: //'), $(h2load --version | head -1), $(curl --version | head -1 | cut -d' ' -f1-2,4-5)."
  echo "Repetitions: $REPS; each figure is min–median–max, ratios use the medians."
  echo "Chats: $N1 at 1 client, $N64 at 64; lists: $NLIST1 / $NLIST64. Errors or differing replies over the whole pass: $TOTAL_ERRORS."
  echo
  echo "Latency is in microseconds. h2load times each request on a kept-alive connection:"
  echo "HTTP/2 over TLS to the mock (direct), plain HTTP/1.1 to the floor nginx, which speaks"
  echo "HTTPS to the mock as veltod does; load_client (veltod, echo) times from before connect"
  echo "to the reply's last byte, one connection per request as the protocol has it. \"Added\""
  echo "is a percentile minus the same percentile going direct. CPU is the process's"
  echo "utime+stime (/proc/PID/stat) per request; the floor's is the proxy nginx's only."
  echo "Load on the machine when the pass began (1, 5, 15 min): $LOAD_AT_START."
  echo
  echo "## Ratios"
  echo
  echo "| measure | veltod | floor / ceiling | ratio |"
  echo "|---|---|---|---|"
  wants timing && for c in 1 64; do
    for p in p50 p99; do
      d=$(med "direct_c${c}_$p"); f=$(med "floor_c${c}_$p"); v=$(med "veltod_c${c}_$p")
      echo "| added $p latency over direct, $c client(s) (us) | $(diff_of "$v" "$d") | $(diff_of "$f" "$d") (floor) | $(ratio "$(diff_of "$v" "$d")" "$(diff_of "$f" "$d")") |"
    done
    echo "| CPU per chat, $c client(s) (us) | $(med "veltod_c${c}_cpu") | $(med "floor_c${c}_cpu") (floor) | $(ratio "$(med "veltod_c${c}_cpu")" "$(med "floor_c${c}_cpu")") |"
  done
  wants timing && echo "| chats/s at 64 clients | $(med veltod_c64_rps) | $(med floor_c64_rps) (floor) | $(ratio "$(med veltod_c64_rps)" "$(med floor_c64_rps)") |"
  # The HTTP door beside the framed protocol on the same chat (target:
  # at most 1.15 times the framed CPU per chat).
  wants timing && for c in 1 64; do
    echo "| HTTP door CPU per chat, $c client(s) (us) | $(med "http_c${c}_cpu") | $(med "veltod_c${c}_cpu") (framed) | $(ratio "$(med "http_c${c}_cpu")" "$(med "veltod_c${c}_cpu")") |"
    for p in p50 p99; do
      d=$(med "direct_c${c}_$p"); v=$(med "veltod_c${c}_$p"); h=$(med "http_c${c}_$p")
      echo "| HTTP door added $p latency over direct, $c client(s) (us) | $(diff_of "$h" "$d") | $(diff_of "$v" "$d") (framed) | $(ratio "$(diff_of "$h" "$d")" "$(diff_of "$v" "$d")") |"
    done
  done
  wants stream && for p in p50 p99; do
    d=$(med "fd_direct_$p"); f=$(diff_of "$(med "fd_floor_$p")" "$d"); v=$(diff_of "$(med "fd_veltod_$p")" "$d")
    echo "| streamed chat, first delta added over direct, $p (us) | $v | $f (floor) | $(ratio "$v" "$f") |"
  done
  wants timing && for c in 1 64; do
    echo "| built-in list CPU per request, $c client(s) (us) | $(med "list_c${c}_cpu") | $(med "echo_c${c}_cpu") (echo) | $(ratio "$(med "list_c${c}_cpu")" "$(med "echo_c${c}_cpu")") |"
    echo "| built-in list requests/s, $c client(s) | $(med "list_c${c}_rps") | $(med "echo_c${c}_rps") (echo) | $(ratio "$(med "list_c${c}_rps")" "$(med "echo_c${c}_rps")") |"
  done
  wants instructions && for c in 1 64; do
    echo "| user-space instructions per chat, $c client(s) (callgrind) | $(med "veltod_c${c}_instructions") | $(med "floor_c${c}_instructions") (floor) | $(ratio "$(med "veltod_c${c}_instructions")" "$(med "floor_c${c}_instructions")") |"
  done
  if wants spend; then
    total=$(med spend_chat_instructions); ledger=$(med spend_ledger_instructions)
    echo "| user-space instructions per chat, 1 client, with the ledger and limits, and with their calls taken out (callgrind) | $total | $(( total - ledger )) (without) | $(ratio "$total" "$(( total - ledger ))") |"
    echo "| user-space instructions per chat answered from the answer cache, 1 client (callgrind) | $(med spend_hit_instructions) | $(med spend_list_instructions) (built-in list) | $(ratio "$(med spend_hit_instructions)" "$(med spend_list_instructions)") |"
    echo "| CPU per chat answered from the answer cache, 1 client (us) | $(med spend_hit_cpu) | $(med spend_list_cpu) (built-in list) | $(ratio "$(med spend_hit_cpu)" "$(med spend_list_cpu)") |"
  fi
  wants handshakes && echo "| CPU per chat with a new TLS handshake, system bundle ($HANDSHAKE_CERTS certificates) (us) | $(med hs_bundle_cpu) | $(med hs_one_cpu) (one certificate) | $(ratio "$(med hs_bundle_cpu)" "$(med hs_one_cpu)") |"
  wants syscalls && echo "| system calls per chat | $(med sys_veltod_chat_syscalls) | $(med sys_floor_chat_syscalls) (floor) | $(ratio "$(med sys_veltod_chat_syscalls)" "$(med sys_floor_chat_syscalls)") |"
  wants syscalls && echo "| system calls per built-in list | $(med sys_veltod_list_syscalls) | $(med sys_echo_list_syscalls) (echo) | $(ratio "$(med sys_veltod_list_syscalls)" "$(med sys_echo_list_syscalls)") |"
  wants timing && for size_count in $SIZES; do
    size=${size_count%%:*}
    echo "| CPU per MiB of request text, $size-byte chats (ms) | $(med "size${size}_ms_per_mib") | $(med "json${size}_ms_per_mib") (one json-c parse + serialisation) | $(ratio "$(med "size${size}_ms_per_mib")" "$(med "json${size}_ms_per_mib")") |"
  done
  wants timing && for tag in $(for sc in $SIZES; do echo "${sc%%:*}"; done) mixed; do
    echo "| request reader CPU per MiB, $tag chat text (ms) | $(med "reader${tag}_ms_per_mib") | $(med "tokener${tag}_ms_per_mib") (json-c's strict tokener) | $(ratio "$(med "reader${tag}_ms_per_mib")" "$(med "tokener${tag}_ms_per_mib")") |"
  done
  if wants timing || wants instructions || wants syscalls; then
    echo
    echo "## Against the engine floor"
    echo
    echo "The engine floor (bench/engine_floor) takes the same chat through libcurl with"
    echo "veltod's options and none of veltod's own work; nginx is the proxy floor above"
    echo "(HTTP/1.1 over TLS to the mock whatever the row below says). HTTP/2 rows go to the"
    echo "mock's HTTP/2 server; HTTP/1.1 rows to its server that speaks only HTTP/1.1."
    echo "Instructions: callgrind, whole process, user space; system calls: strace -c -f."
    echo
    echo "| per chat | HTTP | clients | veltod | engine floor | nginx | veltod ÷ floor | veltod ÷ nginx |"
    echo "|---|---|---|---|---|---|---|---|"
    for h in 2 1; do
      v=veltod; [ "$h" = 1 ] && v=veltodh1
      for c in 1 64; do
        if wants timing; then
          a=$(med "${v}_c${c}_cpu"); b=$(med "engine${h}_c${c}_cpu"); n=$(med "floor_c${c}_cpu")
          echo "| CPU (us) | $h | $c | $a | $b | $n | $(ratio "$a" "$b") | $(ratio "$a" "$n") |"
        fi
        if wants instructions; then
          a=$(med "${v}_c${c}_instructions"); b=$(med "engine${h}_c${c}_instructions"); n=$(med "floor_c${c}_instructions")
          echo "| instructions | $h | $c | $a | $b | $n | $(ratio "$a" "$b") | $(ratio "$a" "$n") |"
        fi
        if wants syscalls; then
          a=$(med "sys_veltod${h}_c${c}_syscalls"); b=$(med "sys_engine${h}_c${c}_syscalls"); n=$(med "sys_nginx_c${c}_syscalls")
          echo "| system calls | $h | $c | $a | $b | $n | $(ratio "$a" "$b") | $(ratio "$a" "$n") |"
        fi
      done
    done
    if wants timing; then
      a=$(med veltodh1_c64_rps); b=$(med engine1_c64_rps)
      echo "| chats/s | 1 | 64 | $a | $b | $(med floor_c64_rps) | $(ratio "$a" "$b") | $(ratio "$a" "$(med floor_c64_rps)") |"
      echo
      echo "Connections the HTTP/1.1 veltod opened to its provider, open or closed within the last minute, at the end of the timed runs: $H1_CONNECTIONS."
    fi
  fi
  if wants timing; then
    echo
    echo "## Raw figures"
    echo
    echo "| system | clients | requests/s | p50 (us) | p99 (us) | CPU per request (us) |"
    echo "|---|---|---|---|---|---|"
    for c in 1 64; do
      echo "| direct to mock | $c | $(mmm "direct_c${c}_rps") | $(mmm "direct_c${c}_p50") | $(mmm "direct_c${c}_p99") | |"
      echo "| nginx proxy (floor) | $c | $(mmm "floor_c${c}_rps") | $(mmm "floor_c${c}_p50") | $(mmm "floor_c${c}_p99") | $(mmm "floor_c${c}_cpu") |"
      echo "| nginx proxy, client over HTTPS + HTTP/2 | $c | $(mmm "floortls_c${c}_rps") | $(mmm "floortls_c${c}_p50") | $(mmm "floortls_c${c}_p99") | $(mmm "floortls_c${c}_cpu") |"
      echo "| veltod chat | $c | $(mmm "veltod_c${c}_rps") | $(mmm "veltod_c${c}_p50") | $(mmm "veltod_c${c}_p99") | $(mmm "veltod_c${c}_cpu") |"
      echo "| veltod chat, HTTP door over TCP | $c | $(mmm "http_c${c}_rps") | $(mmm "http_c${c}_p50") | $(mmm "http_c${c}_p99") | $(mmm "http_c${c}_cpu") |"
      echo "| veltod built-in list | $c | $(mmm "list_c${c}_rps") | $(mmm "list_c${c}_p50") | $(mmm "list_c${c}_p99") | $(mmm "list_c${c}_cpu") |"
      echo "| echo_server (ceiling) | $c | $(mmm "echo_c${c}_rps") | $(mmm "echo_c${c}_p50") | $(mmm "echo_c${c}_p99") | $(mmm "echo_c${c}_cpu") |"
    done
    echo
    echo "| request size (bytes) | veltod ms CPU per MiB | json floor ms per MiB | veltod p50 (us) |"
    echo "|---|---|---|---|"
    for size_count in $SIZES; do
      size=${size_count%%:*}
      echo "| $(stat -c %s "$W/size-$size.req") | $(mmm "size${size}_ms_per_mib") | $(mmm "json${size}_ms_per_mib") | $(mmm "size${size}_p50") |"
    done
    echo
    echo "veltod RSS after each repetition (KiB): $(mmm rss_kb)."
  fi
  if wants handshakes; then
    echo
    echo "## Chats to a host that closes each connection ($NHANDSHAKE, one at a time)"
    echo
    echo "CPU per chat (us), each with a new TLS handshake, with the system bundle and the"
    echo "test CA ($HANDSHAKE_CERTS certificates) as the trust store: $(mmm hs_bundle_cpu); with the test CA"
    echo "alone: $(mmm hs_one_cpu). Connections in TIME_WAIT toward that host afterwards: $HANDSHAKE_CONNECTIONS."
  fi
  if wants waiting; then
    echo
    echo "## $NWAIT requests waiting on a silent provider, $BURSTS bursts"
    echo
    echo "RSS before the first burst: $WAIT_RSS_BEFORE KiB after 10 answered chats ($WAIT_RSS_FRESH KiB before any transfer); after the last: $WAIT_RSS_END KiB."
    echo "Each burst: $NWAIT clients at once; once the provider holds them (or none came for 5 s),"
    echo "RSS, TCP connections to the provider and CPU over ${WAIT_CPU_S} s are read; then the provider answers"
    echo "all it holds and, until the next burst, every request at once."
    echo
    echo "| burst | held by provider | provider connections | RSS waiting (KiB) | CPU while waiting (ms/s) | replies ok | errors | differing | RSS after (KiB) |"
    echo "|---|---|---|---|---|---|---|---|---|"
    printf '%s' "$WAIT_ROWS"
  fi
  if wants stream; then
    echo
    echo "## Streamed chats ($NSTREAM, one at a time)"
    echo
    echo "Time from the provider's first event to the client receiving it, going direct"
    echo "(HTTPS, HTTP/2, one kept-alive connection, libcurl):"
    echo "$FIRST_DELTA_DIRECT_LINE"
    echo
    echo "The same to the client's first delta frame, through veltod:"
    echo "$FIRST_DELTA_LINE"
    echo
    echo "The same through nginx (proxy_buffering off, plain HTTP/1.1 to the client):"
    echo "$FIRST_DELTA_FLOOR_LINE"
  fi
  if wants syscalls; then
    echo
    echo "## System calls ($NSTRACE requests, 1 client, strace -c -f)"
    for tag in sys_veltod_chat sys_veltod_list sys_floor_chat sys_echo_list; do
      echo
      echo "$tag: $(med "${tag}_syscalls") per request"
      echo
      echo '```'
      sed -n '1,2p' "$W/$tag.strace"
      grep -vE '^(%|-)' "$W/$tag.strace" | sort -k4 -n -r | grep -v ' total$' | head -12 || true
      echo '```'
    done
  fi
  if [ -n "$PROFILE" ]; then
    echo
    echo "## Where veltod's CPU goes ($N64 chats at 64 clients, perf cpu-clock, self time)"
    echo
    echo '```'
    echo "$PROFILE_DSO"
    echo
    echo "$PROFILE"
    echo '```'
  fi
} > "$W/report.md"

cat "$W/report.md"
if [ "$SMOKE" = 0 ] && [ -z "$ONLY" ]; then
  mkdir -p "$ROOT/bench/results"
  OUT=$ROOT/bench/results/$DATE-$COMMIT.md
  cp "$W/report.md" "$OUT"
  echo "bench: written to ${OUT#"$ROOT"/}"
fi
[ "$TOTAL_ERRORS" = 0 ] || { echo "bench: $TOTAL_ERRORS errors or differing replies" >&2; exit 1; }
