#!/usr/bin/env bash
# Lets browsers on this machine trust run.sh's development CA, and with it the server certificate
# that https://localhost:9199 sends (never that certificate itself): in the NSS database that
# chromium (and chrome) read, ~/.pki/nssdb; in every Firefox and Firefox ESR profile under
# ~/.mozilla/firefox or ~/.config/mozilla/firefox (its cert9.db); in any other profile or NSS
# folder named with --profile; and in the system's certificate store (/usr/local/share/ca-certificates,
# for curl, wget and other programs). Safe to run again. A CA of ours without its name constraints
# (made by an earlier version, it could sign for any name) is refused.
# Needs certutil (libnss3-tools, `./setup.sh test`); the system step needs root or sudo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=tools/dev-ca-common.sh
. "$root/tools/dev-ca-common.sh"
usage() {
  cat <<'EOF'
Usage: tools/trust-dev-cert.sh [--nss-only] [--remove] [--profile DIR]... [CA certificate]
Trusts run.sh's development CA in chromium's NSS database (~/.pki/nssdb), in every Firefox
profile under ~/.mozilla/firefox and ~/.config/mozilla/firefox, and with sudo in the system's
store; says what it did for each. Restart the browsers afterwards.
  CA certificate  default build/release/demo/appdata/Qoravint/dev-ca.crt (made by ./run.sh)
  --nss-only      leave the system's store alone
  --profile DIR   one more Firefox profile or NSS database folder, one that is not looked for: a
                  test runner's, a Firefox started with -profile DIR, a Snap's or a Flatpak's
                  (~/snap/firefox/common/.mozilla/firefox/NAME,
                  ~/.var/app/org.mozilla.firefox/.mozilla/firefox/NAME); may be given again
  --remove        take the development CA out of all of them again
  -h, --help      this text
QOR_SYSTEM_CA_DIR sets another folder for the system's store (default /usr/local/share/ca-certificates).
EOF
}
say() { echo "trust-dev-cert: $*"; }
nss_only=0 remove=0 ca="" extra=()
while (($#)); do
  case $1 in
    --nss-only) nss_only=1 ;;
    --remove) remove=1 ;;
    --profile)
      if (($# < 2)); then
        say "--profile needs a folder" >&2
        exit 2
      fi
      extra+=("$2")
      shift
      ;;
    --profile=*) extra+=("${1#--profile=}") ;;
    -h | --help)
      usage
      exit 0
      ;;
    -*)
      say "unknown option $1 (--help lists them)" >&2
      exit 2
      ;;
    *)
      if [[ -n $ca ]]; then
        say "one CA certificate only: $ca and $1" >&2
        exit 2
      fi
      ca=$1
      ;;
  esac
  shift
done
ca=${ca:-$root/build/release/demo/appdata/Qoravint/dev-ca.crt}
nickname="QorCard development CA"
# What earlier versions trusted: the self-signed server certificate itself.
earlier="QorCard development certificate (localhost)"
system_dir=${QOR_SYSTEM_CA_DIR:-/usr/local/share/ca-certificates}
system_file=$system_dir/qorcard-dev-ca.crt
system_earlier=$system_dir/qorcard-dev-localhost.crt

for tool in certutil openssl; do
  if ! command -v $tool >/dev/null; then
    say "$tool is missing: sudo apt-get install libnss3-tools openssl" >&2
    exit 1
  fi
done
# The folders of --profile, checked before anything changes: a mistyped one is not made.
extra_dirs=()
for p in "${extra[@]}"; do
  if [[ ! -d $p ]]; then
    say "--profile $p: no such folder" >&2
    exit 1
  fi
  extra_dirs+=("$(cd "$p" && pwd -P)")
done
if ((!remove)); then
  if [[ ! -s $ca ]]; then
    say "no CA certificate at $ca (./run.sh makes it on its first start)" >&2
    exit 1
  fi
  if ! openssl x509 -in "$ca" -noout -ext basicConstraints 2>/dev/null | grep -q 'CA:TRUE'; then
    say "$ca is not a CA certificate: give the development CA, dev-ca.crt beside server.crt" >&2
    exit 1
  fi
  subject=$(openssl x509 -in "$ca" -noout -nameopt RFC2253 -subject)
  if dev_ca_subject "${subject#subject=}" && { ! dev_ca_read_constraints "$ca" || [[ $dev_ca_nc != "$dev_ca_constraints_text" ]]; }; then
    say "$ca is a development CA of an earlier version, which can sign for any name: not trusted." \
      "Start ./run.sh once (it makes a CA that signs for this machine's names only), then run this again" >&2
    exit 1
  fi
  fingerprint=$(openssl x509 -in "$ca" -noout -fingerprint -sha256)
fi

# Adds the CA to (or with --remove takes it out of) the NSS database folder $1, named $2.
nss() {
  local db=$1 what=$2 gone=0
  if ((remove)); then
    for n in "$nickname" "$earlier"; do
      while certutil -d "sql:$db" -L -n "$n" >/dev/null 2>&1; do
        certutil -d "sql:$db" -D -n "$n"
        gone=1
      done
    done
    if ((gone)); then say "$what: removed"; else say "$what: had nothing of ours"; fi
    return
  fi
  if [[ ! -f $db/cert9.db ]]; then
    mkdir -p "$db"
    certutil -d "sql:$db" -N --empty-password
  fi
  while certutil -d "sql:$db" -L -n "$earlier" >/dev/null 2>&1; do
    certutil -d "sql:$db" -D -n "$earlier"
    say "$what: removed the self-signed certificate of an earlier version"
  done
  if [[ $(certutil -d "sql:$db" -L -n "$nickname" -a 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null) == \
    "$fingerprint" ]] &&
    certutil -d "sql:$db" -L | grep -F "$nickname" | grep -Eq ' C,, *$'; then
    say "$what: trusts it already"
    return
  fi
  # One entry under our name: an earlier CA gives way to this one.
  while certutil -d "sql:$db" -L -n "$nickname" >/dev/null 2>&1; do
    certutil -d "sql:$db" -D -n "$nickname"
  done
  # "C": trusted to issue server certificates.
  certutil -d "sql:$db" -A -t "C,," -n "$nickname" -i "$ca"
  say "$what: trusts it now"
}

nss "$HOME/.pki/nssdb" "chromium's NSS database ~/.pki/nssdb"

# Firefox's profiles: those that profiles.ini names, and any other folder that holds a profile,
# under ~/.mozilla/firefox and under ~/.config/mozilla/firefox (where Firefox makes them when
# ~/.mozilla does not exist).
roots=("$HOME/.mozilla/firefox" "${XDG_CONFIG_HOME:-$HOME/.config}/mozilla/firefox")
profiles=()
for moz in "${roots[@]}"; do
  if [[ -f $moz/profiles.ini ]]; then
    relative=1
    while IFS='=' read -r k v; do
      v=${v%$'\r'}
      case $k in
        \[*) relative=1 ;;
        IsRelative) relative=$v ;;
        Path) if ((relative)); then profiles+=("$moz/$v"); else profiles+=("$v"); fi ;;
      esac
    done <"$moz/profiles.ini"
  fi
  for d in "$moz"/*/; do
    d=${d%/}
    [[ -f $d/prefs.js || -f $d/times.json || -f $d/cert9.db ]] && profiles+=("$d")
  done
done
seen=" "
for p in "${extra_dirs[@]}"; do
  seen+="$p "
  nss "$p" "NSS folder $p (--profile)"
done
found=0
for p in "${profiles[@]}"; do
  [[ -d $p ]] || continue
  p=$(cd "$p" && pwd -P)
  [[ $seen == *" $p "* ]] && continue
  seen+="$p "
  found=1
  nss "$p" "Firefox profile $p"
done
if ((!found && remove)); then
  say "no Firefox profile"
elif ((!found && ${#extra_dirs[@]} == 0)); then
  say "no Firefox profile (in ~/.mozilla/firefox or ~/.config/mozilla/firefox): start Firefox once," \
    "close it and run this again"
fi

if ((nss_only)); then exit 0; fi
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
# Not on the user's PATH on Debian, but on sudo's.
if ! command -v update-ca-certificates >/dev/null && [[ ! -x /usr/sbin/update-ca-certificates ]]; then
  say "the system's store: update-ca-certificates is missing (sudo apt-get install ca-certificates):" \
    "left alone; --nss-only skips this step" >&2
  exit 1
fi
# Rebuilds the system's bundle; its own notes (a rehash warning on every run) are shown only when it
# fails.
update_store() {
  local out
  if ! out=$($SUDO update-ca-certificates 2>&1); then
    say "the system's store: update-ca-certificates failed:" >&2
    printf '%s\n' "$out" >&2
    exit 1
  fi
}
if ((remove)); then
  if [[ -e $system_file || -e $system_earlier ]]; then
    $SUDO rm -f "$system_file" "$system_earlier"
    update_store
    say "the system's store: removed ($system_file)"
  else
    say "the system's store: had nothing of ours"
  fi
  exit 0
fi
changed=0 added=0
if [[ -e $system_earlier ]]; then
  $SUDO rm -f "$system_earlier"
  say "the system's store: removed the self-signed certificate of an earlier version"
  changed=1
fi
if cmp -s "$ca" "$system_file"; then
  say "the system's store: trusts it already ($system_file)"
else
  $SUDO install -m 644 "$ca" "$system_file"
  changed=1 added=1
fi
if ((changed)); then update_store; fi
if ((added)); then say "the system's store: trusts it now ($system_file)"; fi
