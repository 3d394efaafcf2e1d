#!/usr/bin/env bash
# Makes and keeps the development certificates of a data folder, as run.sh's setup
# (tools/run-demo.sh) calls it before each start:
#   dev-ca.crt, dev-ca.key   a development CA of this data folder (CA:TRUE, pathlen 0), the one
#                            certificate that tools/trust-dev-cert.sh lets browsers trust; its
#                            critical name constraints let it sign for localhost (and the names
#                            under it), 127.0.0.0/8 and ::1 only
#   server.crt, server.key   a server certificate for localhost, 127.0.0.1 and ::1 signed by it
#                            (CA:FALSE, serverAuth, 397 days), followed by the CA: the chain the
#                            service sends
# The server certificate is made anew 30 days before it expires, signed by the same CA, so the
# trust step holds. A server.crt that this script did not make is never replaced or renewed. The
# self-signed certificate of earlier versions gives way to the CA once (kept as NAME.old), and so
# does a CA of ours without the name constraints (made anew). Every file is written whole or not
# at all (a temporary file in the folder, renamed over the name); a set that is incomplete or does
# not parse is made anew, and a file replaced that is not provably ours is kept beside as
# NAME.broken. Nothing is judged without a working openssl: when it is missing or fails, every
# file is left as it is and the script stops (status 1). The keys are readable only by their owner.
# Usage: tools/make-dev-cert.sh <data folder>
set -euo pipefail
data=${1:?usage: make-dev-cert.sh <data folder>}
# shellcheck source=tools/dev-ca-common.sh
. "$(dirname "$0")/dev-ca-common.sh"
cd "$data"

ca_cn=$dev_ca_cn
ca_o=$dev_ca_o
renew_before=$((30 * 86400))
say() { echo "run.sh: $*"; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch" .dev-cert.*' EXIT

# Stops with every file as it is: file $1 could not be checked, for the reason $2.
unchecked() {
  local f=$1
  [[ $f == /* ]] || f=$data/$f
  say "cannot check $f ($2): the certificates in $data are left as they are" >&2
  exit 1
}
# Stops with every file as it is: openssl fails on its own test certificate, for the reason $1.
openssl_broken() {
  say "openssl does not work ($1): the certificates in $data are left as they are" >&2
  exit 1
}

# Reads the (first) certificate of file $1 into cert_subject, cert_issuer, cert_from, cert_to,
# cert_san, cert_pub and cert_fresh (valid for 30 more days: 1, else 0); false when it does not
# parse. openssl failing in any other way than on the file's content stops the script.
read_cert() {
  local text rc=0
  cert_subject="" cert_issuer="" cert_from="" cert_to="" cert_san="" cert_pub="" cert_fresh=0
  [[ -e $1 ]] || return 1
  [[ -r $1 ]] || unchecked "$1" "not readable"
  [[ -s $1 ]] || return 1
  text=$(openssl x509 -in "$1" -noout -nameopt RFC2253 -subject -issuer -startdate -enddate -ext subjectAltName \
    -pubkey -checkend "$renew_before" 2>/dev/null) || rc=$?
  # 1 is openssl's answer for a file it cannot read and for one that expires soon; anything else
  # (127 missing, 126, a signal) is openssl's own failure.
  ((rc <= 1)) || unchecked "$1" "openssl x509 ended with status $rc"
  [[ $text == *"-----END PUBLIC KEY-----"* ]] || return 1
  ((rc == 0)) && cert_fresh=1
  local line next_san=0 in_pub=0
  while IFS= read -r line; do
    case $line in
      subject=*) cert_subject=${line#subject=} ;;
      issuer=*) cert_issuer=${line#issuer=} ;;
      notBefore=*) cert_from=${line#notBefore=} ;;
      notAfter=*) cert_to=${line#notAfter=} ;;
      *"Subject Alternative Name"*) next_san=1 ;;
      "-----BEGIN PUBLIC KEY-----") in_pub=1 ;;
    esac
    if ((next_san)) && [[ $line != *"Subject Alternative Name"* ]]; then
      cert_san=${line#"${line%%[! ]*}"}
      next_san=0
    fi
    if ((in_pub)); then
      cert_pub+=$line$'\n'
      [[ $line == "-----END PUBLIC KEY-----" ]] && in_pub=0
    fi
  done <<<"$text"
  cert_pub=${cert_pub%$'\n'}
}
# The public key of key file $1 in key_pubkey, empty when it does not parse; stops as read_cert
# does.
key_pub() {
  local rc=0
  key_pubkey=""
  [[ -e $1 ]] || return 0
  [[ -r $1 ]] || unchecked "$1" "not readable"
  [[ -s $1 ]] || return 0
  key_pubkey=$(openssl pkey -in "$1" -pubout 2>/dev/null) || rc=$?
  ((rc <= 1)) || unchecked "$1" "openssl pkey ended with status $rc"
  ((rc == 0)) || key_pubkey=""
}
ours_name() { dev_ca_subject "$1"; }
# The certificate of earlier versions (read_cert's last): `openssl req -x509 -days 825
# -subj /CN=localhost` with this SAN, self-signed.
earlier_version() {
  [[ $cert_subject == CN=localhost && $cert_issuer == CN=localhost &&
    $cert_san == "DNS:localhost, IP Address:127.0.0.1" ]] &&
    (($(date -d "$cert_to" +%s) - $(date -d "$cert_from" +%s) == 825 * 86400))
}
# The first PEM block of file $1.
first_pem() { sed -n '1,/-----END CERTIFICATE-----/p' "$1"; }

# Every judgement below rests on openssl, and a failing one would make a good file look broken:
# it must make and read back a certificate and key first.
if ! command -v openssl >/dev/null; then
  say "openssl is missing (sudo apt-get install openssl): the certificates in $data are left as they are" >&2
  exit 1
fi
check_err=$(openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=check -days 1 \
  -keyout "$scratch/check.key" -out "$scratch/check.crt" 2>&1 >/dev/null) || openssl_broken "${check_err%%$'\n'*}"
read_cert "$scratch/check.crt" || openssl_broken "it cannot read the certificate it made"
key_pub "$scratch/check.key"
[[ -n $cert_pub && $cert_pub == "$key_pubkey" ]] || openssl_broken "it cannot read the key it made"

# A crash while making left these; they were never renamed into place.
rm -f .dev-cert.*

# Moves NAME into place from the temporary file TMP, flushed first.
place() {
  sync "$2"
  mv -f "$2" "$1"
}
# Moves file $1 aside as $1.$2, or $1.$2.2, .3 and so on: one kept earlier is never overwritten.
keep_beside() {
  local to=$1.$2 n=2
  while [[ -e $to || -L $to ]]; do
    to=$1.$2.$n
    n=$((n + 1))
  done
  mv -- "$1" "$to"
  kept=${to##*/}
}
# Takes a file out of the way: ours goes, anything else is kept as NAME.broken.
set_aside() {
  local f
  for f; do
    [[ -e $f ]] || continue
    if [[ $f == dev-ca.* ]] || { read_cert "$f" && ours_name "$cert_issuer"; }; then
      rm -f "$f"
    else
      keep_beside "$f" broken
      say "kept the unusable $data/$f as $kept"
    fi
  done
}

# What the CA of the folder is, in ca: usable, unconstrained (ours and sound, but without the
# name constraints: made by an earlier version) or unusable.
ca_state() {
  ca=unusable
  read_cert dev-ca.crt && ours_name "$cert_subject" && ((cert_fresh)) || return 0
  local pub=$cert_pub
  key_pub dev-ca.key
  [[ $pub == "$key_pubkey" ]] || return 0
  dev_ca_read_constraints dev-ca.crt || unchecked dev-ca.crt "openssl cannot print its name constraints"
  if [[ $dev_ca_nc == "$dev_ca_constraints_text" ]]; then ca=usable; else ca=unconstrained; fi
}

make_ca() {
  cat >"$scratch/ca.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
O = $ca_o
OU = $(uname -n) $(date -u +%Y-%m-%dT%H:%M:%SZ)
CN = $ca_cn
[ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
nameConstraints = critical, $dev_ca_constraints
subjectKeyIdentifier = hash
EOF
  local key crt
  key=$(mktemp .dev-cert.XXXXXX) crt=$(mktemp .dev-cert.XXXXXX)
  openssl req -x509 -new -newkey rsa:2048 -nodes -days 3650 -config "$scratch/ca.cnf" -extensions ext \
    -keyout "$key" -out "$crt" 2>/dev/null
  chmod 600 "$key"
  chmod 644 "$crt"
  # The key first: a crash between the two leaves a pair that does not match, made anew next time.
  place dev-ca.key "$key"
  place dev-ca.crt "$crt"
}

make_server() {
  cat >"$scratch/server.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
[dn]
O = $ca_o
CN = localhost
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF
  local key crt
  key=$(mktemp .dev-cert.XXXXXX) crt=$(mktemp .dev-cert.XXXXXX)
  openssl req -new -newkey rsa:2048 -nodes -config "$scratch/server.cnf" -keyout "$key" \
    -out "$scratch/server.csr" 2>/dev/null
  openssl x509 -req -in "$scratch/server.csr" -CA dev-ca.crt -CAkey dev-ca.key \
    -set_serial "0x$(openssl rand -hex 16)" -days 397 -extfile "$scratch/server.cnf" -extensions ext \
    -out "$scratch/server.pem" 2>/dev/null
  cat "$scratch/server.pem" dev-ca.crt >"$crt"
  chmod 600 "$key"
  chmod 644 "$crt"
  place server.key "$key"
  place server.crt "$crt"
}

# What is there now.
state=none
if [[ -e server.crt || -e server.key ]]; then
  if ! read_cert server.crt; then
    state=broken
  elif ! ours_name "$cert_issuer" && ! earlier_version; then
    state=foreign
  else
    server_pub=$cert_pub server_fresh=$cert_fresh
    key_pub server.key
    if [[ $server_pub != "$key_pubkey" ]]; then
      state=broken
    elif ours_name "$cert_issuer"; then
      state=ours
    else
      state=earlier
    fi
  fi
fi

case $state in
  foreign)
    say "$data/server.crt is not one run.sh made: kept as it is, never renewed"
    exit 0
    ;;
  earlier)
    keep_beside server.crt old
    crt_kept=$kept
    keep_beside server.key old
    say "the self-signed development certificate of an earlier version in $data gives way to a" \
      "development CA (dev-ca.crt) and a server certificate signed by it (the old pair is kept as" \
      "$crt_kept and $kept); run tools/trust-dev-cert.sh again"
    ;;
  broken)
    say "the development certificate in $data is incomplete or does not parse: making it anew"
    set_aside server.crt server.key
    ;;
esac

ca_state
new_ca=0
if [[ $ca != usable ]]; then
  if [[ $ca == unconstrained ]]; then
    say "the development CA in $data, made by an earlier version, can sign for any name: making a" \
      "new one that signs for localhost, 127.0.0.0/8 and ::1 only; run tools/trust-dev-cert.sh again"
    rm -f dev-ca.crt dev-ca.key
  elif [[ -e dev-ca.crt || -e dev-ca.key ]]; then
    say "the development CA in $data is incomplete, does not parse or expires soon: making it anew;" \
      "run tools/trust-dev-cert.sh again"
    set_aside dev-ca.crt dev-ca.key
  else
    say "making a development CA in $data (trust it with tools/trust-dev-cert.sh)"
  fi
  make_ca
  new_ca=1
fi

if [[ $state == ours ]] && ((!new_ca)); then
  # Kept while it is valid for 30 more days and the chain of the CA of this folder.
  if ((server_fresh)) && openssl verify -CAfile dev-ca.crt -purpose sslserver server.crt >/dev/null 2>&1 &&
    cmp -s server.crt <(first_pem server.crt; cat dev-ca.crt); then
    exit 0
  fi
  say "renewing the server certificate in $data (signed by the same development CA)"
fi
make_server
