#!/usr/bin/env bash
# A local MQTT broker with TLS and client certificates, for development runs and tests.
#
#   local-broker.sh <folder> <port>
#       makes the certificates in <folder> when they are missing, writes <folder>/mosquitto.conf
#       and runs mosquitto in the foreground on 127.0.0.1:<port> (TLS, client certificate required).
#   local-broker.sh certs <folder> [host ...]
#       a CA, a broker certificate for the hosts (default 127.0.0.1 and localhost), the client
#       identity client.p12 and a second identity peer.crt/peer.key (for an instructor-side client).
#   local-broker.sh server-cert <folder> <name> <host> [ca-folder]
#       another broker certificate <name>.crt/<name>.key for <host>, signed by the CA of ca-folder
#       (default: <folder>; the CA is made when missing).
#   local-broker.sh instructor <folder>
#       the instructor console's identity peer.crt/peer.key when it is missing (made by certs too).
#   local-broker.sh identity <folder> <name> [legacy]
#       another client identity <name>.p12 signed by the folder's CA; "legacy" uses the older
#       PKCS#12 ciphers.
#   local-broker.sh config <folder> <port> [server-name] [ca-file]
#       writes <folder>/mosquitto.conf only.
#
# The identity passphrase is $ZELVAN_MQTT_PASSPHRASE when set, else a random one written to
# <folder>/passphrase (mode 600). Point the application at the broker with:
#   ZELVAN_MQTT_HOST=127.0.0.1 ZELVAN_MQTT_PORT=<port> ZELVAN_MQTT_IDENTITY=<folder>/client.p12
#   ZELVAN_MQTT_ROOT_CA=<folder>/ca.crt ZELVAN_MQTT_PASSPHRASE="$(cat <folder>/passphrase)"
set -euo pipefail

usage() { sed -n '2,26p' "$0" >&2; exit 2; }

passphrase() {
  local folder=$1
  if [ -n "${ZELVAN_MQTT_PASSPHRASE:-}" ]; then
    printf '%s' "$ZELVAN_MQTT_PASSPHRASE"
  else
    if [ ! -s "$folder/passphrase" ]; then
      (umask 077; openssl rand -hex 16 | tr -d '\n' > "$folder/passphrase")
    fi
    cat "$folder/passphrase"
  fi
}

make_ca() {
  local folder=$1
  [ -s "$folder/ca.crt" ] && [ -s "$folder/ca.key" ] && return 0
  (umask 077; openssl genrsa -out "$folder/ca.key" 2048 2>/dev/null)
  openssl req -x509 -new -key "$folder/ca.key" -sha256 -days 30 -subj "/CN=Zelvan Local Test CA" \
    -out "$folder/ca.crt" 2>/dev/null
}

# sign <folder> <ca-folder> <name> <subject CN> <extensions>
sign() {
  local folder=$1 cafolder=$2 name=$3 cn=$4 ext=$5
  (umask 077; openssl genrsa -out "$folder/$name.key" 2048 2>/dev/null)
  openssl req -new -key "$folder/$name.key" -subj "/CN=$cn" -out "$folder/$name.csr" 2>/dev/null
  printf '%s\n' "$ext" > "$folder/$name.ext"
  openssl x509 -req -in "$folder/$name.csr" -CA "$cafolder/ca.crt" -CAkey "$cafolder/ca.key" \
    -CAcreateserial -days 30 -sha256 -extfile "$folder/$name.ext" -out "$folder/$name.crt" 2>/dev/null
  rm -f "$folder/$name.csr" "$folder/$name.ext"
}

san_for() {
  local list="" h
  for h in "$@"; do
    if [[ $h =~ ^[0-9.]+$ || $h == *:* ]]; then list+="${list:+,}IP:$h"; else list+="${list:+,}DNS:$h"; fi
  done
  printf '%s' "$list"
}

server_cert() {
  local folder=$1 name=$2 host=$3 cafolder=${4:-$1}
  make_ca "$cafolder"
  sign "$folder" "$cafolder" "$name" "$host" \
    "basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$(san_for "$host")"
}

identity() {
  local folder=$1 name=$2 legacy=${3:-}
  make_ca "$folder"
  sign "$folder" "$folder" "$name" "student $name" \
    "basicConstraints=CA:FALSE
keyUsage=digitalSignature
extendedKeyUsage=clientAuth"
  local pass
  pass=$(passphrase "$folder")
  local extra=()
  [ "$legacy" = legacy ] && extra=(-legacy)
  (umask 077; PASS="$pass" openssl pkcs12 -export "${extra[@]}" -inkey "$folder/$name.key" -in "$folder/$name.crt" \
    -certfile "$folder/ca.crt" -passout env:PASS -out "$folder/$name.p12")
  # The private key lives only inside the passphrase-protected bundle.
  rm -f "$folder/$name.key"
}

certs() {
  local folder=$1; shift
  local hosts=("$@")
  [ ${#hosts[@]} -eq 0 ] && hosts=(127.0.0.1 localhost)
  mkdir -p "$folder"
  make_ca "$folder"
  sign "$folder" "$folder" server "${hosts[0]}" \
    "basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$(san_for "${hosts[@]}")"
  identity "$folder" client
  instructor "$folder"
}

# The instructor console's identity: a certificate and a key file readable by this user only.
instructor() {
  local folder=$1
  [ -s "$folder/peer.crt" ] && [ -s "$folder/peer.key" ] && return 0
  make_ca "$folder"
  sign "$folder" "$folder" peer "instructor console" \
    "basicConstraints=CA:FALSE
keyUsage=digitalSignature
extendedKeyUsage=clientAuth"
}

config() {
  local folder=$1 port=$2 name=${3:-server} cafile=${4:-$1/ca.crt}
  cat > "$folder/mosquitto.conf" <<EOF
per_listener_settings false
persistence false
set_tcp_nodelay true
log_dest stderr
log_type error
log_type warning
log_type notice
connection_messages true
user $(id -un)
listener $port 127.0.0.1
cafile $cafile
certfile $folder/$name.crt
keyfile $folder/$name.key
require_certificate true
use_identity_as_username true
allow_anonymous false
EOF
}

[ $# -ge 1 ] || usage
case "$1" in
  certs) [ $# -ge 2 ] || usage; shift; certs "$@" ;;
  server-cert) [ $# -ge 4 ] || usage; shift; mkdir -p "$1"; server_cert "$@" ;;
  identity) [ $# -ge 3 ] || usage; shift; identity "$@" ;;
  instructor) [ $# -ge 2 ] || usage; shift; instructor "$@" ;;
  config) [ $# -ge 3 ] || usage; shift; config "$@" ;;
  *)
    [ $# -eq 2 ] || usage
    folder=$(realpath -m "$1"); port=$2
    mkdir -p "$folder"
    [ -s "$folder/client.p12" ] && [ -s "$folder/server.crt" ] || certs "$folder"
    instructor "$folder"
    config "$folder" "$port"
    exec mosquitto -c "$folder/mosquitto.conf"
    ;;
esac
