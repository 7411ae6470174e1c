#!/bin/sh
# SPDX-License-Identifier: MIT
# SKEINNET.DLL under Wine against the native `zumf serve` on loopback: zumf.exe searches, formats,
# writes and reads a file of a simulated NVRAM device through TYPE3=SKEINNET.DLL and the Network
# key, over plain HTTP with a token, then over HTTPS with a test CA made here by openssl; a
# certificate of another CA is refused before any call reaches the server, and a listener that
# shows one (on every connection, or from its second on) never sees the token.
#   wine_network.sh WIN32_BUILD NATIVE_BUILD      (WINEPREFIX set by the caller)
set -e
win=$1; native=$2
dir=$(mktemp -d)
serve_pid=
stop_server() {
  if [ -n "$serve_pid" ]; then kill "$serve_pid" 2>/dev/null || true; wait "$serve_pid" 2>/dev/null || true; fi
  serve_pid=
}
cleanup() {
  stop_server
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "wine_network: $*" >&2; tr -d '\r' <"$dir/err" >&2 2>/dev/null || true; exit 1; }
export SKEINSIM_DIR="$dir/sim" ZUMF32_REGISTRY="$dir/native.reg"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n"TYPE1"="%s"\n"DefaultPortType"="1"\n"DefaultPortNum"="0"\n' \
  "$native/lib/libskeinsim.so" >"$ZUMF32_REGISTRY"
"$native/bin/zumf" sim create >/dev/null
"$native/bin/zumf" sim add 0C >/dev/null
rom=$("$native/bin/zumf" search | cut -c1-16)
(umask 077; echo "wine-test-token-$$" >"$dir/token")

# Starts the server on a free loopback port with the given options; sets $url.
start_server() {
  stop_server
  rm -f "$dir/listening"
  "$native/bin/zumf" serve --port 1:0 --listen 127.0.0.1:0 --token-file "$dir/token" "$@" \
    >"$dir/listening" 2>"$dir/serve.log" </dev/null &
  serve_pid=$!
  tries=0
  while ! grep -q '^listening on ' "$dir/listening" 2>/dev/null; do
    tries=$((tries + 1)); [ $tries -lt 100 ] || fail "the server did not start: $(cat "$dir/serve.log")"
    sleep 0.1
  done
  url=$(sed -n 's/^listening on \(.*[0-9]\)\/*$/\1/p' "$dir/listening")
}
# Points the Windows registry's network port 0 at $1 (the server's URL) with the given CA file
# and pinned key.
point_client() {
  {
    printf 'Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\Software\\Quentrel]\n\n'
    printf '[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00]\n"TYPE3"="SKEINNET.DLL"\n"DefaultPortType"="3"\n"DefaultPortNum"="0"\n\n'
    printf '[HKEY_LOCAL_MACHINE\\Software\\Quentrel\\Zemble ORNA\\3.00\\Network]\n"Port0"="%s/1:0"\n"TokenFile"="%s"\n' \
      "$1" "$(winepath -w "$dir/token" | sed 's/\\/\\\\/g')"
    [ -z "$2" ] || printf '"CAFile"="%s"\n' "$(winepath -w "$2" | sed 's/\\/\\\\/g')"
    [ -z "$3" ] || printf '"PinnedKey"="%s"\n' "$3"
  } >"$dir/win.reg"
  wine regedit /s "$(winepath -w "$dir/win.reg")"
}
zumf() {
  s=0
  wine "$win/bin/zumf.exe" "$@" >"$dir/out" 2>"$dir/err" </dev/null || s=$?
  tr -d '\r' <"$dir/out"
  return $s
}
# Search, format, put, ls and cat through the network port; $1 names the way.
round_trip() {
  [ "$(zumf search | cut -c1-16)" = "$rom" ] || fail "$1: search did not find $rom"
  zumf format "$rom" >/dev/null || fail "$1: format failed"
  printf 'through %s under Wine\n' "$1" >"$dir/note.txt"
  zumf put "$rom" NOTE.1 "$(winepath -w "$dir/note.txt")" >/dev/null || fail "$1: put failed"
  zumf ls "$rom" | grep -q '^NOTE.1' || fail "$1: ls lacks NOTE.1"
  [ "$(zumf cat "$rom" NOTE.1)" = "through $1 under Wine" ] || fail "$1: cat differs"
  # What zumf.exe wrote is on the served bus.
  [ "$("$native/bin/zumf" cat "$rom" NOTE.1)" = "through $1 under Wine" ] || fail "$1: the served bus lacks the file"
  echo "search, format, put, ls, cat through SKEINNET.DLL over $1: ok"
}

start_server
point_client "$url"
round_trip "$url"

# HTTPS: a test CA, a server certificate for localhost signed by it, and a CA of nobody's. The
# client names the server localhost: Wine's certificate name check matches DNS names only.
cat >"$dir/server.ext" <<'EXT'
subjectAltName = DNS:localhost, IP:127.0.0.1
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
EXT
for ca in ca other-ca; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/$ca.key" -out "$dir/$ca.pem" -days 2 -subj "/CN=zumf wine test $ca" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
done
openssl req -newkey rsa:2048 -nodes -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=localhost" 2>/dev/null
for ca in ca other-ca; do
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/$ca.pem" -CAkey "$dir/$ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/server.ext" -out "$dir/server-by-$ca.pem" 2>/dev/null
done
cp "$dir/server-by-ca.pem" "$dir/server.pem"
start_server --tls-cert "$dir/server.pem" --tls-key "$dir/server.key"
case $url in https://127.0.0.1:*) url=https://localhost:${url##*:} ;; *) fail "the TLS server listens on $url" ;; esac
point_client "$url" "$dir/ca.pem"
round_trip "$url with CAFile"

# The server's own public key pinned: taken; another key pinned: refused, naming the pin.
pin_of() { openssl x509 -in "$1" -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64; }
point_client "$url" "$dir/ca.pem" "sha256//$(pin_of "$dir/server.pem")"
[ "$(zumf search | cut -c1-16)" = "$rom" ] || fail "the server's key pinned: search did not find $rom"
point_client "$url" "$dir/ca.pem" "sha256//$(pin_of "$dir/ca.pem")"
status=0; zumf search >/dev/null || status=$?
[ "$status" -eq 1 ] && tr -d '\r' <"$dir/err" | grep -q "skeinnet: $url/1:0: .*public key is not the PinnedKey" \
  || fail "another key pinned: exit $status"
echo "PinnedKey: the server's key taken, another refused: ok"

# A CA the server's certificate does not chain to: the call fails naming the CA file, no driver call
# reaches the device (Wine sends the refused request's headers all the same, so the server may
# see a lease that ends at once, with no calls), and the port is free again for a local program.
point_client "$url" "$dir/other-ca.pem"
sessions_before=$(grep -c 'session ended' "$dir/serve.log" || true)
status=0; zumf search >/dev/null || status=$?
[ "$status" -eq 1 ] || fail "search with another CA: exit $status"
tr -d '\r' <"$dir/err" | grep -q "skeinnet: $url/1:0: .*does not chain to CAFile" || fail "another CA: no message naming the CA"
"$native/bin/zumf" --wait 3 search >/dev/null || fail "another CA: the port is not free"
stop_server
sed "1,${sessions_before}d" "$dir/serve.log" | grep 'session ended' | grep -v ', 0 calls$' \
  && fail "another CA: a driver call reached the server"
echo "a server certificate of another CA refused: ok"

# A listener that shows the test CA's certificate on its first N connections and another CA's
# after them, answers each request on a connection of its own, and writes down every request's
# headers: whatever the driver sends to a certificate of another CA, the token is not in it.
cat >"$dir/listener.py" <<'PY'
import http.server, ssl, sys
good_connections, seen_path, port_path, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
contexts = []
for cert in sys.argv[5:7]:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    contexts.append(context)

class Listener(http.server.HTTPServer):
    connections = 0
    def get_request(self):
        sock, peer = self.socket.accept()
        context = contexts[0 if self.connections < good_connections else 1]
        self.connections += 1
        return context.wrap_socket(sock, server_side=True), peer

class Seen(http.server.BaseHTTPRequestHandler):
    def handle_one_request(self):
        self.raw_requestline = self.rfile.readline(65537)
        if not self.raw_requestline or not self.parse_request():
            self.close_connection = True
            return
        with open(seen_path, "a") as seen:
            seen.write("connection %d: %s\n%s" % (self.server.connections, self.requestline, self.headers))
        self.send_response(200 if self.path.endswith("/hello") else 401)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
    def log_message(self, *args):
        pass

listener = Listener(("127.0.0.1", 0), Seen)
with open(port_path + ".new", "w") as port:
    port.write(str(listener.server_address[1]))
import os
os.rename(port_path + ".new", port_path)
listener.serve_forever()
PY
for good in 0 1; do
  rm -f "$dir/seen" "$dir/listener-port"
  python3 "$dir/listener.py" $good "$dir/seen" "$dir/listener-port" "$dir/server.key" \
    "$dir/server-by-ca.pem" "$dir/server-by-other-ca.pem" </dev/null >/dev/null 2>"$dir/listener.log" &
  serve_pid=$!
  tries=0
  while [ ! -f "$dir/listener-port" ]; do
    tries=$((tries + 1)); [ $tries -lt 100 ] || fail "the listener did not start: $(cat "$dir/listener.log")"
    sleep 0.1
  done
  listener=https://localhost:$(cat "$dir/listener-port")
  point_client "$listener" "$dir/ca.pem"
  status=0; zumf search >/dev/null || status=$?
  stop_server
  [ "$status" -eq 1 ] || fail "another CA from connection $((good + 1)) on: exit $status"
  tr -d '\r' <"$dir/err" | grep -q "skeinnet: $listener/1:0: .*does not chain to CAFile" \
    || fail "another CA from connection $((good + 1)) on: no message naming the CA"
  touch "$dir/seen"
  if [ "$good" -eq 1 ]; then
    grep -q '^connection 1: GET /skein/v1/hello ' "$dir/seen" || fail "the listener's first connection got no hello"
  fi
  if grep -qi '^authorization:' "$dir/seen" || grep -qF "wine-test-token-$$" "$dir/seen"; then
    cat "$dir/seen" >&2
    fail "another CA from connection $((good + 1)) on: the token went to it"
  fi
  echo "another CA's certificate from connection $((good + 1)) on: refused, $(grep -c '^connection' "$dir/seen") requests seen, none with the token: ok"
done
