#!/bin/sh
# Test certificates for the local HTTPS test server (mgmt_server.py), made with
# the openssl command in the current directory:
#
#   make_cert.sh ca NAME          NAME.pem / NAME.key: a self-signed CA
#   make_cert.sh server NAME CA   NAME.pem / NAME.key: a server certificate for
#                                 127.0.0.1 and localhost, signed by CA.pem / CA.key
#
# Keys are EC P-256; certificates last two days (CAs three), and each server
# certificate gets a random serial number.
set -eu

cnf="$(mktemp)"
trap 'rm -f "$cnf"' EXIT
cat >"$cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

case "${1:-}" in
  ca)
    [ $# -eq 2 ] || { echo "usage: $0 ca NAME" >&2; exit 2; }
    openssl req -x509 -new -config "$cnf" -extensions ca_ext -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
      -nodes -keyout "$2.key" -out "$2.pem" -days 3 -subj "/CN=tessaryn-test-$2"
    ;;
  server)
    [ $# -eq 3 ] || { echo "usage: $0 server NAME CA" >&2; exit 2; }
    openssl req -new -config "$cnf" -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$2.key" -out "$2.csr" -subj /CN=127.0.0.1
    # Without -set_serial or -CAserial, openssl picks a random serial number.
    openssl x509 -req -in "$2.csr" -CA "$3.pem" -CAkey "$3.key" -days 2 -extfile "$cnf" -extensions server_ext \
      -out "$2.pem"
    rm -f "$2.csr"
    ;;
  *)
    echo "usage: $0 ca NAME | server NAME CA" >&2
    exit 2
    ;;
esac
