#!/usr/bin/env bash
# The choice of the Windows test build (cmake/wine_choice.sh, as test.sh sources it) and setup.sh's
# package steps, against stand-ins for wine, apt-get, dpkg and tools/wine32-qemu first on PATH:
# nothing of the machine's own wine, packages or binfmt_misc is read or touched. Where wine32
# cannot run, or a package step fails (the package manager's lock held, the kit not built), both
# fail and say why; with QOR_WINDOWS_TESTS=64 they pass and say that the 64-bit build was asked for.
# Usage: wine_choice_test.sh <source folder>
set -uo pipefail
src=$(cd "$1" && pwd)
root=$(mktemp -d /tmp/wine_choice.XXXXXX)
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# ---- The choice ------------------------------------------------------------------------------------
# A stand-in wine directory: wine and wine64 answer --version as $ctl/version says (0 or 1),
# wineboot makes the prefix, and cmd /c echo ok answers as $ctl/cmd says: ok, nothing, or nothing
# the first time only ("once"). wineserver notes its calls.
ctl=$root/ctl
mkdir -p "$root/wine" "$ctl"
cat >"$root/wine/wine" <<'EOF'
#!/usr/bin/env bash
ctl=$(dirname "$0")/../ctl
echo "$(basename "$0") $*" >>"$ctl/calls"
case $1 in
  --version) exit "$(cat "$ctl/version")" ;;
  wineboot) mkdir -p "$WINEPREFIX" && echo "$(basename "$0")" >"$WINEPREFIX/system.reg" ;;
  cmd)
    n=$(($(cat "$ctl/cmds" 2>/dev/null || echo 0) + 1))
    echo "$n" >"$ctl/cmds"
    case $(cat "$ctl/cmd") in
      ok) printf 'ok\r\n' ;;
      once) ((n > 1)) && printf 'ok\r\n' ;;
    esac ;;
esac
exit 0
EOF
cp "$root/wine/wine" "$root/wine/wine64"
printf '#!/bin/sh\necho "wineserver $*" >>"%s/calls"\n' "$ctl" >"$root/wine/wineserver"
chmod +x "$root/wine"/*

# choose <QOR_WINDOWS_TESTS> <wine32: present | absent> <--version status> <handler: none | enabled |
# disabled> <cmd: ok | silent | once>: runs the choice in a shell of its own; prints its status,
# the preset and what it says.
choose() {
  rm -rf "$root/prefix" "$ctl/calls" "$ctl/cmds"
  echo "$3" >"$ctl/version"
  echo "$5" >"$ctl/cmd"
  case $4 in
    none) rm -f "$root/handler" ;;
    *) printf '%s\ninterpreter /usr/local/lib/qemu-i386-wine/qemu-i386-wine\n' "$4" >"$root/handler" ;;
  esac
  [[ $2 == present ]] && chmod +x "$root/wine/wine" || chmod -x "$root/wine/wine"
  (
    export QOR_WINDOWS_TESTS=$1 QOR_WINE_DIR=$root/wine QOR_QEMU_HANDLER=$root/handler WINEPREFIX=$root/prefix
    . "$src/cmake/wine_choice.sh"
    choose_wine >/dev/null
    rc=$?
    if ((rc == 0)); then echo "0 $wintest $wine_how"; else echo "1 - $wine_why"; fi
  )
}

# asked wine32 version handler cmd | status preset what it says | wineboots
cases=(
  "32|present|0|none|ok|0 win32-test 32-bit under wine32 (native)|1"
  "32|present|0|enabled|ok|0 win32-test 32-bit under wine32 through qemu-user|1"
  "32|present|0|none|once|0 win32-test 32-bit under wine32 (native)|2"
  "32|present|0|enabled|silent|1 - wine32 through qemu-user starts, but did not run cmd /c echo ok in a new prefix within 300 s, twice|2"
  "32|present|1|none|ok|1 - this kernel runs no 32-bit programs (IA-32 emulation off), and qemu-user is not registered|0"
  "32|present|1|disabled|ok|1 - this kernel runs no 32-bit programs, and the tools/wine32-qemu handler is switched off|0"
  "32|present|1|enabled|ok|1 - wine32 does not start through qemu-user (tools/wine32-qemu is registered)|0"
  "32|absent|0|none|ok|1 - wine32 is not installed|0"
  "64|absent|1|none|ok|0 win64-test 64-bit under wine64 (asked for)|1"
  "64|present|1|none|silent|1 - wine64 does not run cmd in a new prefix|2"
  "yes|present|0|none|ok|1 - QOR_WINDOWS_TESTS=yes: 32 (the default) or 64|0"
)
for c in "${cases[@]}"; do
  IFS='|' read -r asked w32 version handler cmd want boots <<<"$c"
  got=$(choose "$asked" "$w32" "$version" "$handler" "$cmd")
  [[ $got == "$want"* ]] || fail "choice $asked/$w32/$version/$handler/$cmd: [$got], not [$want...]"
  n=$(cat "$ctl/calls" 2>/dev/null | grep -c ' wineboot')
  [[ $n == "$boots" ]] || fail "choice $asked/$w32/$version/$handler/$cmd: $n prefixes made, not $boots"
  # Every failure says what to do.
  [[ $got == 1* && $got != *"QOR_WINDOWS_TESTS"* && $got != *"setup.sh test"* ]] &&
    fail "choice $asked/$w32/$version/$handler/$cmd says nothing of what to do: [$got]"
done
echo "choice: ${#cases[@]} cases"

# ---- setup.sh ---------------------------------------------------------------------------------------
# A copy of the tree's setup.sh beside a stand-in tools/wine32-qemu/install.sh (--needed: $ctl/needed;
# the build: $ctl/kit) and an installed tools/node. On PATH: dpkg-query answers "installed" for
# every package but those in $ctl/missing, dpkg knows i386, tee and sleep do nothing, and apt-get
# notes its calls, refuses one without a wait for the lock, and fails as $ctl/apt says: "locked"
# (install: the dpkg lock is held), "update-once" (the first update fails), "update" (every update
# fails).
tree=$root/tree bin=$root/bin
mkdir -p "$tree/tools/wine32-qemu" "$tree/tools/node/node_modules/puppeteer-core" "$bin"
cp "$src/setup.sh" "$tree/"
printf '#!/bin/sh\n[ "$1" = --needed ] && exit "$(cat %s/needed)"\nexit "$(cat %s/kit)"\n' "$ctl" "$ctl" \
  >"$tree/tools/wine32-qemu/install.sh"
echo '{}' >"$tree/tools/node/package-lock.json"
touch -d '1 hour ago' "$tree/tools/node/package-lock.json"
echo '{}' >"$tree/tools/node/node_modules/.package-lock.json"
echo '{}' >"$tree/tools/node/node_modules/puppeteer-core/package.json"
cat >"$bin/dpkg-query" <<EOF
#!/bin/sh
for p; do :; done
grep -qx "\$p" "$ctl/missing" 2>/dev/null && exit 1
printf 'install ok installed'
EOF
printf '#!/bin/sh\necho i386\n' >"$bin/dpkg"
printf '#!/bin/sh\ncat >/dev/null\n' >"$bin/tee"
printf '#!/bin/sh\nexit 0\n' >"$bin/sleep"
printf '#!/bin/sh\nexec "$@"\n' >"$bin/sudo"
cat >"$bin/apt-get" <<EOF
#!/usr/bin/env bash
echo "apt-get \$*" >>"$ctl/apt-calls"
[[ \$* =~ -o\ DPkg::Lock::Timeout=([0-9]+) ]] && ((BASH_REMATCH[1] >= 60)) || { echo "apt-get without a wait for the lock: \$*"; exit 99; }
mode=\$(cat "$ctl/apt")
if [[ " \$* " == *" update "* ]]; then
  n=\$((\$(cat "$ctl/updates" 2>/dev/null || echo 0) + 1))
  echo "\$n" >"$ctl/updates"
  if [[ \$mode == update || (\$mode == update-once && \$n == 1) ]]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    exit 100
  fi
elif [[ \$mode == locked ]]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
exit 0
EOF
chmod +x "$bin"/* "$tree/tools/wine32-qemu/install.sh"

# setup <QOR_WINDOWS_TESTS> <missing packages> <apt mode> <kit needed: 0 yes, 1 no> <kit build status>:
# prints setup's status, then its output.
setup() {
  rm -f "$ctl/apt-calls" "$ctl/updates"
  tr ' ' '\n' <<<"$2" >"$ctl/missing"
  echo "$3" >"$ctl/apt"
  echo "$4" >"$ctl/needed"
  echo "$5" >"$ctl/kit"
  local out
  out=$(PATH="$bin:$PATH" QOR_WINDOWS_TESTS=$1 bash "$tree/setup.sh" test 2>&1)
  echo "$? $out"
}

# asked | missing | apt | kit needed | kit build | status | what the output says (";" between)
setups=(
  "32|meson libglib2.0-dev|locked|0|0|1|Could not get lock /var/lib/dpkg/lock-frontend;could not install meson libglib2.0-dev (apt-get install -y meson libglib2.0-dev"
  "64|meson libglib2.0-dev|locked|0|0|0|"
  "32||ok|0|1|1|tools/wine32-qemu/install.sh failed;QOR_WINDOWS_TESTS=64"
  "64||ok|0|1|0|"
  "32|wine32:i386|update-once|1|0|0|once more in 30 s"
  "32|wine32:i386|update|1|0|1|apt-get update failed twice (above), so wine32:i386 cannot be installed"
  "32|libgtest-dev|locked|1|0|1|could not install libgtest-dev (apt-get install -y libgtest-dev"
)
for c in "${setups[@]}"; do
  IFS='|' read -r asked missing apt needed kit want says <<<"$c"
  got=$(setup "$asked" "$missing" "$apt" "$needed" "$kit")
  [[ ${got%% *} == "$want" ]] || fail "setup $asked/$missing/$apt/$needed/$kit ended with ${got%% *}, not $want: ${got#* }"
  IFS=';' read -ra texts <<<"$says"
  for t in "${texts[@]}"; do
    [[ $got == *"$t"* ]] || fail "setup $asked/$missing/$apt/$needed/$kit does not say [$t]: ${got#* }"
  done
  [[ $got == *"without a wait for the lock"* ]] && fail "setup $asked/$missing/$apt: an apt-get call waits for no lock"
  # The 64-bit build asked for: nothing of wine32 is installed.
  [[ $asked == 64 ]] && grep -qE 'wine32|meson' "$ctl/apt-calls" 2>/dev/null &&
    fail "setup with QOR_WINDOWS_TESTS=64 installed: $(cat "$ctl/apt-calls")"
done
echo "setup: ${#setups[@]} cases"

((failures == 0)) || exit 1
echo "wine choice test passed"
