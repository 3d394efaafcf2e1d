#!/usr/bin/env bash
# Lets browsers on this machine trust run.sh's development certificate for https://localhost:9199:
# adds it to the NSS database that chromium (and chrome) read, ~/.pki/nssdb, and to the system's
# certificate store (/usr/local/share/ca-certificates, for curl, wget and other programs).
# Needs certutil (libnss3-tools, `./setup.sh test`); the system step needs root or sudo.
# Usage: tools/trust-dev-cert.sh [--nss-only] [certificate]
#   certificate  default build/release/demo/appdata/Qoravint/server.crt (made by ./run.sh)
#   --nss-only   leave the system's store alone
#   NSSDB        another NSS database folder than ~/.pki/nssdb
# Run it again after the certificate was made anew; restart the browser afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
nss_only=0
if [[ ${1:-} == --nss-only ]]; then nss_only=1; shift; fi
cert=${1:-$root/build/release/demo/appdata/Qoravint/server.crt}
nickname="QorCard development certificate (localhost)"

if [[ ! -s $cert ]]; then
  echo "trust-dev-cert: no certificate at $cert (./run.sh makes it on its first start)" >&2
  exit 1
fi
if ! openssl x509 -in "$cert" -noout -checkhost localhost | grep -q 'does match'; then
  echo "trust-dev-cert: $cert is not a certificate for localhost" >&2
  exit 1
fi
if ! command -v certutil >/dev/null; then
  echo "trust-dev-cert: certutil is missing: sudo apt-get install libnss3-tools" >&2
  exit 1
fi

db=${NSSDB:-$HOME/.pki/nssdb}
if [[ ! -f $db/cert9.db ]]; then
  mkdir -p "$db"
  certutil -d "sql:$db" -N --empty-password
fi
# One entry under our name: an earlier certificate gives way to this one.
while certutil -d "sql:$db" -L -n "$nickname" >/dev/null 2>&1; do
  certutil -d "sql:$db" -D -n "$nickname"
done
# Trusted to issue server certificates ("C"): the self-signed certificate is its own issuer.
certutil -d "sql:$db" -A -t "C,," -n "$nickname" -i "$cert"
echo "trust-dev-cert: added to the NSS database $db"

if ((nss_only)); then exit 0; fi
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
$SUDO install -m 644 "$cert" /usr/local/share/ca-certificates/qorcard-dev-localhost.crt
$SUDO update-ca-certificates >/dev/null
echo "trust-dev-cert: added to the system's store (/usr/local/share/ca-certificates/qorcard-dev-localhost.crt)"
