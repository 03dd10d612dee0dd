#!/usr/bin/env bash
# Serves the event list over HTTPS on 127.0.0.1 with three certificates that no
# client may accept (self-signed, made out for another host name, expired), one
# host HTTPS server each, and runs the given command with their addresses
# in KESTRION_TLS_SELF_SIGNED, KESTRION_TLS_WRONG_HOST and KESTRION_TLS_EXPIRED.
# The Windows test build has no TLS server of its own; these run beside Wine.
#   tests/tls_servers.sh COMMAND [ARGUMENTS...]
set -euo pipefail
work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# An answer that an accepted certificate would let through.
mkdir -p "$work/www/api/operator"
printf '{"events": ["accepted"]}' >"$work/www/api/operator/events"
printf '[ca]\ndefault_ca = own\n[own]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n[any]\ncommonName = supplied\n' >"$work/ca.cnf"

# NAME HOST START END: a certificate that signs itself, for HOST, valid from START to END.
certificate() {
    local folder="$work/$1"
    mkdir -p "$folder"
    : >"$folder/index.txt"
    echo 01 >"$folder/serial"
    (cd "$folder" && openssl req -new -newkey rsa:2048 -nodes -keyout key.pem -out request.csr \
        -subj "/CN=$2" -addext "subjectAltName=$3" >openssl.log 2>&1 &&
        openssl ca -batch -config "$work/ca.cnf" -selfsign -keyfile key.pem -in request.csr -out certificate.pem \
            -startdate "$4" -enddate "$5" >>openssl.log 2>&1) || { cat "$folder/openssl.log"; exit 1; }
}

# A port that is free now, for the server that follows.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# NAME VARIABLE: serves the answer with NAME's certificate; VARIABLE gets its address.
serve() {
    local name="$1" variable="$2" port
    port="$(free_port)"
    python3 - "$port" "$work/$name/certificate.pem" "$work/$name/key.pem" "$work/www" >"$work/$name/server.log" 2>&1 <<'SERVER' &
import functools, http.server, ssl, sys
port, certificate, key, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(certificate, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
SERVER
    pids+=($!)
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.1
    done
    export "$variable=https://127.0.0.1:$port"
}

now="$(date -u +%Y%m%d%H%M%SZ)"
in_a_year="$(date -u -d '+1 year' +%Y%m%d%H%M%SZ)"
certificate self-signed 127.0.0.1 IP:127.0.0.1 "$now" "$in_a_year"
certificate wrong-host wrong.example DNS:wrong.example "$now" "$in_a_year"
certificate expired 127.0.0.1 IP:127.0.0.1 20200101000000Z 20200102000000Z
serve self-signed KESTRION_TLS_SELF_SIGNED
serve wrong-host KESTRION_TLS_WRONG_HOST
serve expired KESTRION_TLS_EXPIRED
"$@"
