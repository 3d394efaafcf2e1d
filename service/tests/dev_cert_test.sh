#!/usr/bin/env bash
# run.sh's development certificates (tools/make-dev-cert.sh) over a data folder's life: the first
# start makes a CA, which can sign for this machine's names only, and a server certificate browsers
# accept, later starts keep them, renew the server certificate near its end with the same CA,
# leave a certificate of the user's own alone, move a folder of an earlier version over once,
# make a half-made set anew, touch nothing while openssl is missing or failing, and a start killed
# at any moment leaves nothing that a later start keeps half-made.
# Usage: dev_cert_test.sh <source folder>
set -uo pipefail
make=$1/tools/make-dev-cert.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The script's own scratch folder too, which a run killed below cannot remove.
export TMPDIR=$tmp
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# Runs the script on folder $1; its output in $out.
run() { out=$("$make" "$1" 2>&1) || fail "make-dev-cert.sh $1 failed: $out"; }
leaf() { openssl x509 -in "$1/server.crt"; }
sum() { (cd "$1" && cat dev-ca.crt dev-ca.key server.crt server.key | sha256sum); }
# Every file of folder $1, by name and content.
everything() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0r sha256sum); }

# The set as browsers and the service need it.
check_set() {
  local d=$1 what=$2
  for f in dev-ca.crt dev-ca.key server.crt server.key; do
    [[ -s $d/$f ]] || { fail "$what: no $f"; return; }
  done
  [[ $(stat -c %a "$d/dev-ca.key") == 600 && $(stat -c %a "$d/server.key") == 600 ]] ||
    fail "$what: a key is readable by others: $(stat -c '%n %a' "$d"/*.key)"
  openssl verify -CAfile "$d/dev-ca.crt" -purpose sslserver <(leaf "$d") >/dev/null 2>&1 ||
    fail "$what: the server certificate does not verify against the CA"
  [[ $(cat "$d/server.crt") == "$(leaf "$d")"$'\n'"$(cat "$d/dev-ca.crt")" ]] ||
    fail "$what: server.crt is not the server certificate followed by the CA"
  [[ $(openssl x509 -in "$d/server.crt" -noout -pubkey) == "$(openssl pkey -in "$d/server.key" -pubout)" ]] ||
    fail "$what: server.key is not the server certificate's key"
  compgen -G "$d/.dev-cert.*" >/dev/null && fail "$what: a temporary file was left: $(ls -A "$d")"
}

# First start.
d=$tmp/first
mkdir "$d"
run "$d"
check_set "$d" "first start"
[[ $out == *"making a development CA"* ]] || fail "first start said: $out"
ext=$(openssl x509 -in "$d/dev-ca.crt" -noout -subject -ext basicConstraints,keyUsage)
for want in "CN = QorCard development CA" "critical" "CA:TRUE, pathlen:0" "Certificate Sign, CRL Sign"; do
  [[ $ext == *"$want"* ]] || fail "CA lacks \"$want\": $ext"
done
# Name constraints: this machine's names only, and nothing else.
nc=$(openssl x509 -in "$d/dev-ca.crt" -noout -ext nameConstraints)
[[ $nc == "X509v3 Name Constraints: critical
    Permitted:
      DNS:localhost
      IP:127.0.0.0/255.0.0.0
      IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF" ]] || fail "CA name constraints: $nc"
ext=$(leaf "$d" | openssl x509 -noout -ext basicConstraints,keyUsage,extendedKeyUsage,subjectAltName)
for want in "CA:FALSE" "Digital Signature, Key Encipherment" "TLS Web Server Authentication" \
  "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"; do
  [[ $ext == *"$want"* ]] || fail "server certificate lacks \"$want\": $ext"
done
from=$(date -d "$(leaf "$d" | openssl x509 -noout -startdate | cut -d= -f2)" +%s)
to=$(date -d "$(leaf "$d" | openssl x509 -noout -enddate | cut -d= -f2)" +%s)
((to - from <= 398 * 86400)) || fail "server certificate valid for $(((to - from) / 86400)) days"

# What the CA's key can sign that a verifier takes: a leaf as the server certificate is, with
# these names (none: the subject's CN alone).
openssl req -new -newkey rsa:2048 -nodes -subj /CN=leaf -keyout "$tmp/leaf.key" -out "$tmp/leaf.csr" 2>/dev/null
while IFS='|' read -r names cn want; do
  {
    echo "basicConstraints = critical, CA:FALSE"
    echo "extendedKeyUsage = serverAuth"
    [[ -z $names ]] || echo "subjectAltName = $names"
  } >"$tmp/leaf.ext"
  openssl x509 -req -in "$tmp/leaf.csr" -subj "/CN=$cn" -CA "$d/dev-ca.crt" -CAkey "$d/dev-ca.key" -set_serial 9 \
    -days 30 -extfile "$tmp/leaf.ext" -out "$tmp/leaf.pem" 2>/dev/null
  got=$(openssl verify -CAfile "$d/dev-ca.crt" -purpose sslserver "$tmp/leaf.pem" 2>&1)
  case $want in
    OK) [[ $got == "$tmp/leaf.pem: OK" ]] ;;
    refused) [[ $got == *"permitted subtree violation"* ]] ;;
  esac || fail "a leaf for ${names:-CN=$cn} signed by the CA: $got"
done <<'EOF'
DNS:localhost|leaf|OK
DNS:app.localhost|leaf|OK
IP:127.0.0.1|leaf|OK
IP:127.1.2.3|leaf|OK
IP:::1|leaf|OK
DNS:localhost, IP:127.0.0.1, IP:::1|localhost|OK
DNS:example.com|leaf|refused
IP:10.0.0.1|leaf|refused
DNS:localhost.example.com|leaf|refused
DNS:evillocalhost|leaf|refused
IP:::ffff:127.0.0.1|leaf|refused
IP:::2|leaf|refused
DNS:localhost, DNS:example.com|leaf|refused
|example.com|refused
EOF

# Later starts keep the set as it is and say nothing.
before=$(sum "$d")
run "$d"
[[ $(sum "$d") == "$before" && -z $out ]] || fail "second start changed the set or said: $out"

cp -a "$d" "$tmp/made"

# Near its end the server certificate is renewed by the same CA; a leftover temporary file goes.
ca=$(cat "$d/dev-ca.crt")
openssl x509 -req -in <(openssl x509 -in "$d/server.crt" -x509toreq -signkey "$d/server.key" 2>/dev/null) \
  -CA "$d/dev-ca.crt" -CAkey "$d/dev-ca.key" -set_serial 7 -days 10 -out "$tmp/short.pem" 2>/dev/null
cat "$tmp/short.pem" "$d/dev-ca.crt" >"$d/server.crt"
echo half >"$d/.dev-cert.Ab12Cd"
run "$d"
check_set "$d" "renewal"
[[ $out == *"renewing the server certificate"* ]] || fail "renewal said: $out"
[[ $(cat "$d/dev-ca.crt") == "$ca" ]] || fail "renewal made a new CA"
leaf "$d" | openssl x509 -noout -checkend $((300 * 86400)) >/dev/null || fail "renewal left the short certificate"

# A half-made set is made anew; what is not provably ours is kept beside as .broken.
while IFS='|' read -r what damage kept; do
  d=$tmp/half-${what// /-}
  cp -a "$tmp/made" "$d"
  (cd "$d" && eval "$damage")
  run "$d"
  check_set "$d" "$what"
  [[ $out == *"anew"* ]] || fail "$what: said $out"
  for f in $kept; do [[ -f $d/$f ]] || fail "$what: $f not kept"; done
done <<'EOF'
key without certificate|rm server.crt|server.key.broken
certificate without key|rm server.key|
certificate cut short|truncate -s 900 server.crt|server.crt.broken
cut short, one kept before|echo before >server.crt.broken; truncate -s 900 server.crt|server.crt.broken server.crt.broken.2
certificate and key of two sets|openssl genpkey -algorithm RSA -out server.key 2>/dev/null|server.key.broken
empty certificate|: >server.crt|server.crt.broken
CA key lost|rm dev-ca.key|
CA cut short|truncate -s 300 dev-ca.crt|
EOF

# A certificate of the user's own is never replaced, not even near its end; nor is its key.
for days in 30 1; do
  d=$tmp/own-$days
  mkdir "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -days "$days" -subj /CN=localhost -addext subjectAltName=DNS:localhost \
    -keyout "$d/server.key" -out "$d/server.crt" 2>/dev/null
  own=$(cat "$d/server.crt" "$d/server.key")
  run "$d"
  [[ $(cat "$d/server.crt" "$d/server.key") == "$own" ]] || fail "the user's own certificate ($days days) was replaced"
  [[ ! -e $d/dev-ca.crt ]] || fail "a CA was made beside the user's own certificate"
  [[ $out == *"not one run.sh made"* ]] || fail "own certificate: said $out"
done

# A data folder of an earlier version (its self-signed certificate) is moved over once.
d=$tmp/earlier
mkdir "$d"
openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$d/server.key" -out "$d/server.crt" >/dev/null 2>&1
earlier=$(cat "$d/server.crt" "$d/server.key")
cp -a "$d" "$tmp/earlier-made"
run "$d"
check_set "$d" "earlier version"
[[ $out == *"of an earlier version"*"kept as server.crt.old and server.key.old"*"trust-dev-cert.sh again"* ]] ||
  fail "earlier version: said $out"
[[ $(cat "$d/server.crt.old" "$d/server.key.old") == "$earlier" ]] || fail "earlier version: not kept as .old: $(ls "$d")"
run "$d"
[[ -z $out ]] || fail "earlier version moved over twice: $out"

# The CA of the version before the name constraints (this script without them), with its server
# certificate, gives way once to a new CA that has them; the server certificate follows it.
d=$tmp/unconstrained
mkdir -p "$d" "$tmp/before"
grep -v '^nameConstraints' "$make" >"$tmp/before/make-dev-cert.sh"
cp "$(dirname "$make")/dev-ca-common.sh" "$tmp/before/"
bash "$tmp/before/make-dev-cert.sh" "$d" >/dev/null
[[ -z $(openssl x509 -in "$d/dev-ca.crt" -noout -ext nameConstraints 2>/dev/null) ]] || fail "the earlier CA has name constraints"
cp -a "$d" "$tmp/unconstrained-made"
old_ca=$(cat "$d/dev-ca.crt")
run "$d"
check_set "$d" "unconstrained CA"
[[ $out == *"can sign for any name"*"trust-dev-cert.sh again"* && $out != *renewing* ]] ||
  fail "unconstrained CA: said $out"
[[ $(cat "$d/dev-ca.crt") != "$old_ca" && $(openssl x509 -in "$d/dev-ca.crt" -noout -ext nameConstraints) == *critical* ]] ||
  fail "unconstrained CA: not replaced by a constrained one"
run "$d"
[[ -z $out ]] || fail "unconstrained CA replaced twice: $out"

# Without a working openssl no file can be checked: every one is left as it is, the script says
# why and ends with status 1. openssl missing, failing at once, or failing on one file only.
mkdir "$tmp/no-openssl" "$tmp/fake"
find /usr/bin /bin -maxdepth 1 ! -name openssl ! -type d -exec ln -sf -t "$tmp/no-openssl" {} + 2>/dev/null
real_openssl=$(command -v openssl)
cat >"$tmp/fake/openssl" <<EOF
#!/bin/bash
case \$FAKE_OPENSSL in
  lib) echo "openssl: error while loading shared libraries: libssl.so.3" >&2; exit 127 ;;
  config) echo "Error loading config file" >&2; exit 1 ;;
  crash) kill -SEGV \$\$ ;;
esac
for a; do [[ \$a == "\$FAKE_OPENSSL" ]] && kill -SEGV \$\$; done
exec $real_openssl "\$@"
EOF
chmod +x "$tmp/fake/openssl"
mkdir "$tmp/empty" "$tmp/own"
cp "$tmp/own-30"/server.* "$tmp/own/"
while read -r how folders; do
  for f in $folders; do
    d=$tmp/check-$how-$f
    cp -a "$tmp/$f" "$d"
    before=$(everything "$d")
    if [[ $how == missing ]]; then
      out=$(PATH=$tmp/no-openssl "$make" "$d" 2>&1)
    else
      out=$(FAKE_OPENSSL=$how PATH=$tmp/fake:$PATH "$make" "$d" 2>&1)
    fi
    rc=$?
    [[ $rc == 1 && $out == *"are left as they are"* ]] || fail "openssl $how, $f: status $rc, said $out"
    [[ $(everything "$d") == "$before" ]] || fail "openssl $how, $f: the folder changed: $(ls -A "$d")"
  done
done <<'EOF'
missing made own earlier-made unconstrained-made empty
lib made own earlier-made unconstrained-made empty
config made own earlier-made empty
crash made own earlier-made empty
server.crt made own earlier-made
server.key made earlier-made
dev-ca.crt made unconstrained-made
dev-ca.key made unconstrained-made
EOF

# Killed at any moment of the first start: the next start ends with a whole set.
for delay in 0.1 0.25 0.4 0.6 0.8 1.0; do
  d=$tmp/killed-$delay
  mkdir "$d"
  { timeout -s KILL "$delay" "$make" "$d" >/dev/null 2>&1; } 2>/dev/null
  if [[ -e $d/server.crt ]] && ! openssl x509 -in "$d/server.crt" -noout 2>/dev/null; then
    fail "killed after ${delay}s: server.crt is there but does not parse"
  fi
  run "$d"
  check_set "$d" "killed after ${delay}s"
done

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "development certificates: every case passed"
