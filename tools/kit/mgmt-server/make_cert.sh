#!/bin/sh
# Test certificates for the local HTTPS test server (mgmt_server.py), made with
# the openssl command in the current directory:
#
#   make_cert.sh ca NAME             NAME.pem / NAME.key: a self-signed CA
#   make_cert.sh server NAME CA      NAME.pem / NAME.key: a server certificate for
#                                    127.0.0.1 and localhost, signed by CA.pem / CA.key
#   make_cert.sh server-cn NAME CA   the same, naming 127.0.0.1 in its common
#                                    name only (no subject alternative name)
#   make_cert.sh intermediate NAME CA
#                                    NAME.pem / NAME.key: a CA signed by CA, which
#                                    signs server certificates only
#   make_cert.sh renewed NAME OLD    NAME.pem / NAME.key: OLD's CA renewed under
#                                    the same name with a new key
#   make_cert.sh reissued NAME OLD   NAME.pem / NAME.key: OLD's CA issued again
#                                    with the same name and key, new dates
#   make_cert.sh expired-ca NAME     NAME.pem / NAME.key: a self-signed CA whose
#                                    dates ended in 2020
#
# A server certificate sent with its intermediate is NAME.pem followed by the
# intermediate's PEM. Keys are EC P-256; certificates last two days (CAs
# three), and each certificate gets a random serial number.
set -eu

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cnf="$work/openssl.cnf"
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
[intermediate_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server_cn_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
# "openssl ca", only to set dates in the past.
[ca]
default_ca = past
[past]
database = $ENV::MAKE_CERT_WORK/index.txt
new_certs_dir = $ENV::MAKE_CERT_WORK
rand_serial = yes
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
CNF
export MAKE_CERT_WORK="$work"

usage() {
  echo "usage: $0 ca NAME | server NAME CA | server-cn NAME CA | intermediate NAME CA |" \
    "renewed NAME OLD | reissued NAME OLD | expired-ca NAME" >&2
  exit 2
}

new_key() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1"
}

# signed NAME CA EXTENSIONS SUBJECT: NAME.key, NAME.pem signed by CA.
signed() {
  new_key "$1.key"
  openssl req -new -config "$cnf" -key "$1.key" -subj "$4" -out "$work/req.csr"
  # Without -set_serial or -CAserial, openssl picks a random serial number.
  openssl x509 -req -in "$work/req.csr" -CA "$2.pem" -CAkey "$2.key" -days 2 -extfile "$cnf" -extensions "$3" \
    -out "$1.pem"
}

# same_name NAME OLD: NAME.pem, self-signed by NAME.key under OLD's exact name.
same_name() {
  openssl x509 -x509toreq -in "$2.pem" -signkey "$1.key" -out "$work/req.csr"
  openssl x509 -req -in "$work/req.csr" -signkey "$1.key" -days 3 -extfile "$cnf" -extensions ca_ext -out "$1.pem"
}

case "${1:-}" in
  ca)
    [ $# -eq 2 ] || usage
    openssl req -x509 -new -config "$cnf" -extensions ca_ext -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
      -nodes -keyout "$2.key" -out "$2.pem" -days 3 -subj "/CN=tessaryn-test-$2"
    ;;
  server)
    [ $# -eq 3 ] || usage
    signed "$2" "$3" server_ext /CN=127.0.0.1
    ;;
  server-cn)
    [ $# -eq 3 ] || usage
    signed "$2" "$3" server_cn_ext /CN=127.0.0.1
    ;;
  intermediate)
    [ $# -eq 3 ] || usage
    signed "$2" "$3" intermediate_ext "/CN=tessaryn-test-$2"
    ;;
  renewed)
    [ $# -eq 3 ] || usage
    new_key "$2.key"
    same_name "$2" "$3"
    ;;
  reissued)
    [ $# -eq 3 ] || usage
    cp "$3.key" "$2.key"
    same_name "$2" "$3"
    ;;
  expired-ca)
    [ $# -eq 2 ] || usage
    : >"$work/index.txt"
    new_key "$2.key"
    openssl req -new -config "$cnf" -key "$2.key" -subj "/CN=tessaryn-test-$2" -out "$work/req.csr"
    openssl ca -batch -config "$cnf" -selfsign -keyfile "$2.key" -in "$work/req.csr" -out "$2.pem" -notext \
      -startdate 20200101000000Z -enddate 20200401000000Z -extfile "$cnf" -extensions ca_ext
    ;;
  *)
    usage
    ;;
esac
