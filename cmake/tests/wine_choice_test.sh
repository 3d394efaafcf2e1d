#!/usr/bin/env bash
# The choice of the Windows test build (cmake/wine_choice.sh, as test.sh sources it) and setup.sh's
# package steps, against stand-ins for wine, apt-get, dpkg and tools/wine32-qemu first on PATH:
# nothing of the machine's own wine, packages or binfmt_misc is read or touched. Where wine32
# cannot run, or a package step fails (the package manager's lock held, the kit not built), both
# fail and say why; with QOR_WINDOWS_TESTS=64 they pass and say that the 64-bit build was asked for.
# Each case runs in a folder of its own, all at once.
# Usage: wine_choice_test.sh <source folder>
set -uo pipefail
src=$(cd "$1" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/wine_choice.XXXXXX")
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# ---- The choice ------------------------------------------------------------------------------------
# A stand-in wine folder: wine and wine64 answer --version as ctl/version says (0 or 1), wineboot
# makes the prefix, and cmd /c echo ok answers as ctl/cmd says: ok, nothing ("silent"), or nothing
# the first time only ("once"). Every call is noted in ctl/calls.
mkdir -p "$root/choice/wine"
cat >"$root/choice/wine/wine" <<'WINE'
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
WINE
cp "$root/choice/wine/wine" "$root/choice/wine/wine64"
printf '#!/bin/sh\necho "wineserver $*" >>"$(dirname "$0")/../ctl/calls"\n' >"$root/choice/wine/wineserver"
chmod +x "$root/choice/wine"/*

# choose <case folder> <QOR_WINDOWS_TESTS> <wine32: present | absent> <--version status> <handler:
# none | enabled | disabled> <cmd: ok | silent | once>: test.sh's stage (pick_wine) in a shell of
# its own; writes its status, the preset and what it says to <case folder>/got.
choose() {
  local dir=$1
  cp -r "$root/choice" "$dir"
  mkdir -p "$dir/ctl"
  echo "$4" >"$dir/ctl/version"
  echo "$6" >"$dir/ctl/cmd"
  [[ $5 != none ]] && printf '%s\ninterpreter /usr/local/lib/qemu-i386-wine/qemu-i386-wine\n' "$5" >"$dir/handler"
  [[ $3 == absent ]] && chmod -x "$dir/wine/wine"
  (
    export QOR_WINDOWS_TESTS=$2 QOR_WINE_DIR=$dir/wine QOR_QEMU_HANDLER=$dir/handler WINEPREFIX=$dir/prefix
    . "$src/cmake/wine_choice.sh"
    failed=() summary=() wintest=x
    pick_wine >/dev/null
    if ((${#failed[@]} == 0)); then
      echo "0 $wintest $wine_how"
    else
      # test.sh's stage fails, says why in its summary, and runs no Windows tests.
      [[ ${failed[*]} == "windows tests (wine)" && ${summary[*]} == "windows tests: FAILED, none ran: $wine_why" &&
        -z $wintest ]] || echo "test.sh's stage: failed=[${failed[*]}] summary=[${summary[*]}] wintest=[$wintest]; "
      echo "1 - $wine_why"
    fi
  ) >"$dir/got"
}

# asked | wine32 | --version | handler | cmd | status, preset and what it says | prefixes made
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
for i in "${!cases[@]}"; do
  IFS='|' read -r asked w32 version handler cmd _ <<<"${cases[i]}"
  choose "$root/choice$i" "$asked" "$w32" "$version" "$handler" "$cmd" &
done
wait
for i in "${!cases[@]}"; do
  IFS='|' read -r asked w32 version handler cmd want boots <<<"${cases[i]}"
  name="choice $asked/$w32/$version/$handler/$cmd"
  got=$(cat "$root/choice$i/got")
  [[ $got == "$want"* ]] || fail "$name: [$got], not [$want...]"
  n=$(cat "$root/choice$i/ctl/calls" 2>/dev/null | grep -c ' wineboot')
  [[ $n == "$boots" ]] || fail "$name: $n prefixes made, not $boots"
  # Every failure says what to do.
  if [[ $got == 1* && $got != *"QOR_WINDOWS_TESTS"* && $got != *"setup.sh test"* ]]; then
    fail "$name says nothing of what to do: [$got]"
  fi
done
echo "choice: ${#cases[@]} cases"

# ---- setup.sh ---------------------------------------------------------------------------------------
# A copy of the tree's setup.sh beside a stand-in tools/wine32-qemu/install.sh (--needed exits with
# ctl/needed, the build with ctl/kit) and an installed tools/node. First on PATH: dpkg-query answers
# "installed" for every package but those in ctl/missing, dpkg knows i386, tee and sleep do nothing,
# npm fails (tools/node is there, so setup must not call it),
# and apt-get notes its calls in ctl/apt-calls, refuses one that does not wait for the lock, and
# fails as ctl/apt says: "locked" (install: the dpkg lock is held), "update-once" (the first update
# fails), "update" (every update fails).
t=$root/setup
mkdir -p "$t/tree/tools/wine32-qemu" "$t/tree/tools/node/node_modules/puppeteer-core" "$t/bin"
cp "$src/setup.sh" "$t/tree/"
cat >"$t/tree/tools/wine32-qemu/install.sh" <<'KIT'
#!/bin/sh
ctl=$(dirname "$0")/../../../ctl
[ "$1" = --needed ] && exit "$(cat "$ctl/needed")"
exit "$(cat "$ctl/kit")"
KIT
echo '{}' >"$t/tree/tools/node/package-lock.json"
touch -d '1 hour ago' "$t/tree/tools/node/package-lock.json"
echo '{}' >"$t/tree/tools/node/node_modules/.package-lock.json"
echo '{}' >"$t/tree/tools/node/node_modules/puppeteer-core/package.json"
cat >"$t/bin/dpkg-query" <<'DPKGQ'
#!/bin/sh
for p; do :; done
grep -qx "$p" "$(dirname "$0")/../ctl/missing" && exit 1
printf 'install ok installed'
DPKGQ
printf '#!/bin/sh\necho i386\n' >"$t/bin/dpkg"
printf '#!/bin/sh\ncat >/dev/null\n' >"$t/bin/tee"
printf '#!/bin/sh\nexit 0\n' >"$t/bin/sleep"
printf '#!/bin/sh\nexec "$@"\n' >"$t/bin/sudo"
printf '#!/bin/sh\necho "npm $* ran, though tools/node is installed"\nexit 1\n' >"$t/bin/npm"
cat >"$t/bin/apt-get" <<'APT'
#!/usr/bin/env bash
ctl=$(dirname "$0")/../ctl
echo "apt-get $*" >>"$ctl/apt-calls"
if ! [[ $* =~ -o\ DPkg::Lock::Timeout=([0-9]+) ]] || ((BASH_REMATCH[1] < 60)); then
  echo "apt-get without a wait for the lock: $*"
  exit 99
fi
mode=$(cat "$ctl/apt")
if [[ " $* " == *" update "* ]]; then
  n=$(($(cat "$ctl/updates" 2>/dev/null || echo 0) + 1))
  echo "$n" >"$ctl/updates"
  if [[ $mode == update || ($mode == update-once && $n == 1) ]]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    exit 100
  fi
elif [[ $mode == locked ]]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
exit 0
APT
chmod +x "$t/bin"/* "$t/tree/tools/wine32-qemu/install.sh"

# setup <case folder> <QOR_WINDOWS_TESTS> <missing packages> <apt> <kit needed: 0 yes, 1 no> <kit
# build status>: writes setup's status, then its output, to <case folder>/got.
setup() {
  local dir=$1
  cp -a "$t" "$dir"
  mkdir -p "$dir/ctl"
  tr ' ' '\n' <<<"$3" >"$dir/ctl/missing"
  echo "$4" >"$dir/ctl/apt"
  echo "$5" >"$dir/ctl/needed"
  echo "$6" >"$dir/ctl/kit"
  local out
  out=$(PATH="$dir/bin:$PATH" QOR_WINDOWS_TESTS=$2 bash "$dir/tree/setup.sh" test 2>&1)
  echo "$? $out" >"$dir/got"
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
for i in "${!setups[@]}"; do
  IFS='|' read -r asked missing apt needed kit _ <<<"${setups[i]}"
  setup "$root/setup$i" "$asked" "$missing" "$apt" "$needed" "$kit" &
done
wait
for i in "${!setups[@]}"; do
  IFS='|' read -r asked missing apt needed kit want says <<<"${setups[i]}"
  name="setup $asked/$missing/$apt/$needed/$kit"
  got=$(cat "$root/setup$i/got")
  [[ ${got%% *} == "$want" ]] || fail "$name ended with ${got%% *}, not $want: ${got#* }"
  IFS=';' read -ra texts <<<"$says"
  for text in "${texts[@]}"; do
    [[ $got == *"$text"* ]] || fail "$name does not say [$text]: ${got#* }"
  done
  [[ $got == *"without a wait for the lock"* ]] && fail "$name: an apt-get call waits for no lock"
  # The 64-bit build asked for: nothing of wine32 or its kit is installed.
  if [[ $asked == 64 ]] && grep -qE 'wine32|meson' "$root/setup$i/ctl/apt-calls" 2>/dev/null; then
    fail "$name installed: $(cat "$root/setup$i/ctl/apt-calls")"
  fi
done
echo "setup: ${#setups[@]} cases"

((failures == 0)) || exit 1
echo "wine choice test passed"
