#!/usr/bin/env bash
# tools/trust-dev-cert.sh without a browser: its usage and refusals (nothing changed by them, a
# CA of ours without name constraints among them), the CA of an earlier version giving way to the
# new one, a folder given with --profile, and the system's store step with a stand-in
# update-ca-certificates whose notes are shown only when it fails. HOME and the store's folder are
# scratch folders: the machine's own are never touched.
# Usage: trust_dev_cert_test.sh <source folder>
set -uo pipefail
src=$1
trust=$src/tools/trust-dev-cert.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config QOR_SYSTEM_CA_DIR=$tmp/store
mkdir -p "$HOME" "$QOR_SYSTEM_CA_DIR"
nickname="QorCard development CA"
# Runs the trust step; its status in rc, what it printed (both streams) in out.
run() {
  out=$("$trust" "$@" 2>&1)
  rc=$?
}
# The fingerprint of the CA trusted under our name in NSS folder $1, and its trust flags.
trusted() {
  certutil -d "sql:$1" -L -n "$nickname" -a 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null
  certutil -d "sql:$1" -L 2>/dev/null | grep -F "$nickname" | awk '{print $NF}'
}
fp() { openssl x509 -in "$1" -noout -fingerprint -sha256; }

# A data folder made now, and one made by the version before the name constraints (the script
# without them).
mkdir -p "$tmp/data" "$tmp/before" "$tmp/old"
"$src/tools/make-dev-cert.sh" "$tmp/data" >/dev/null
grep -v '^nameConstraints' "$src/tools/make-dev-cert.sh" >"$tmp/before/make-dev-cert.sh"
cp "$src/tools/dev-ca-common.sh" "$tmp/before/"
bash "$tmp/before/make-dev-cert.sh" "$tmp/old" >/dev/null
ca=$tmp/data/dev-ca.crt

for help in --help -h; do
  run "$help"
  [[ $rc == 0 && $out == "Usage: tools/trust-dev-cert.sh "*"--profile DIR"*"--remove"* ]] || fail "$help: status $rc, $out"
done

# Refused, with status and text; none of them makes or changes anything.
while IFS='|' read -r args want_rc want; do
  eval "run $args"
  [[ $rc == "$want_rc" && $out == *"$want"* ]] || fail "trust-dev-cert.sh $args: status $rc, said $out"
  made=$(find "$HOME" "$QOR_SYSTEM_CA_DIR" -mindepth 1)
  [[ -z $made ]] || fail "trust-dev-cert.sh $args made $made"
done <<'EOF'
--nss-only --bogus|2|unknown option --bogus
--nss-only --profile|2|--profile needs a folder
--nss-only --profile "$tmp/no-such" "$ca"|1|/no-such: no such folder
--nss-only "$ca" "$ca"|2|one CA certificate only
--nss-only "$tmp/old/dev-ca.crt"|1|can sign for any name: not trusted
--nss-only "$tmp/data/server.crt"|1|is not a CA certificate
--nss-only "$tmp/none.crt"|1|no CA certificate at
EOF

# The earlier CA, trusted as the earlier version did it, gives way to the new one; a folder
# given with --profile trusts it too, made when it has no database yet.
nssdb=$HOME/.pki/nssdb
rm -rf "$nssdb"
mkdir -p "$nssdb" "$tmp/runner-profile"
certutil -d "sql:$nssdb" -N --empty-password </dev/null
certutil -d "sql:$nssdb" -A -t "C,," -n "$nickname" -i "$tmp/old/dev-ca.crt"
run --nss-only --profile "$tmp/runner-profile" "$ca"
[[ $rc == 0 && $out == *"NSS folder $tmp/runner-profile (--profile): trusts it now"* &&
  $out == *"~/.pki/nssdb: trusts it now"* ]] || fail "trust with --profile: status $rc, said $out"
for db in "$nssdb" "$tmp/runner-profile"; do
  [[ $(trusted "$db") == "$(fp "$ca")"$'\n'"C,," ]] || fail "$db trusts: $(certutil -d "sql:$db" -L)"
done
run --nss-only --profile="$tmp/runner-profile" "$ca"
[[ $rc == 0 && $(grep -c ': trusts it already$' <<<"$out") == 2 ]] || fail "trusted again: status $rc, said $out"
run --nss-only --remove --profile "$tmp/runner-profile"
[[ $rc == 0 && $out == *"NSS folder $tmp/runner-profile (--profile): removed"* ]] || fail "--remove --profile: said $out"
[[ -z $(trusted "$tmp/runner-profile") ]] || fail "--remove left the CA in the --profile folder"

# The system's store: update-ca-certificates' own notes are not shown unless it fails. Only with
# a script that takes the store's folder from QOR_SYSTEM_CA_DIR: never the machine's own store.
"$trust" --help | grep -q QOR_SYSTEM_CA_DIR || {
  fail "trust-dev-cert.sh does not take QOR_SYSTEM_CA_DIR: the system store's cases are not run"
  exit 1
}
mkdir "$tmp/bin"
cat >"$tmp/bin/update-ca-certificates" <<'EOF'
#!/bin/bash
echo run >>"$QOR_SYSTEM_CA_DIR.calls"
echo "Updating certificates in /etc/ssl/certs..."
echo "rehash: warning: skipping ca-certificates.crt,it does not contain exactly one certificate or CRL" >&2
exit "${FAKE_UCC_STATUS:-0}"
EOF
printf '#!/bin/bash\nexec "$@"\n' >"$tmp/bin/sudo"
chmod +x "$tmp/bin/update-ca-certificates" "$tmp/bin/sudo"
store=$QOR_SYSTEM_CA_DIR/qorcard-dev-ca.crt
calls() { wc -l <"$QOR_SYSTEM_CA_DIR.calls" 2>/dev/null || echo 0; }
while IFS='|' read -r what args status want calls_after; do
  # shellcheck disable=SC2086
  out=$(FAKE_UCC_STATUS=$status PATH=$tmp/bin:$PATH "$trust" $args 2>&1)
  rc=$?
  [[ $rc == $((status ? 1 : 0)) && $out == *"$want"* ]] || fail "system store, $what: status $rc, said $out"
  if ((status)); then
    [[ $out == *"rehash: warning"* ]] || fail "system store, $what: the failure's notes were not shown: $out"
  else
    [[ $out != *rehash* && $out != *Updating* ]] || fail "system store, $what: update-ca-certificates' notes shown: $out"
  fi
  [[ $(calls) == "$calls_after" ]] || fail "system store, $what: update-ca-certificates ran $(calls) times in all"
done <<EOF
added|$ca|0|the system's store: trusts it now ($store)|1
again|$ca|0|the system's store: trusts it already|1
removed|--remove|0|the system's store: removed|2
failing|$ca|1|the system's store: update-ca-certificates failed:|3
EOF
cmp -s "$ca" "$store" || fail "the system's store does not hold the CA"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "trust-dev-cert.sh: every case passed"
