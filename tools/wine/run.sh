#!/usr/bin/env bash
# Runs a Windows program of the Windows build under Wine, in a network
# namespace of its own that ends with it: CTest's emulator for the Windows
# build (CMAKE_CROSSCOMPILING_EMULATOR) and the process tests' helper.
#
#   run.sh PROGRAM.exe [ARGS...]   runs PROGRAM in a fresh copy of the template
#                                  prefix, in a throwaway network namespace
#   run.sh --template              makes the template prefix if missing; prints it
#
# Wine keeps every socket of a prefix in that prefix's wineserver: a program
# would get its sockets in whatever namespace the wineserver runs in. So each
# run gets its own prefix, copied from a template made once (inside a
# throwaway namespace too), and its wineserver ends before the namespace does.
# Nothing here runs Wine in the namespace it was started from.
set -euo pipefail
WINE64=${WINE64:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tavorinex-finder
template=$cache/wine-prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts: neither is needed.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# `unshare --net`, as root or in a user namespace of its own.
isolate() {
  if [[ $(id -u) -eq 0 ]]; then
    unshare --net -- "$@"
  else
    unshare --map-root-user --net -- "$@"
  fi
}

make_template() {
  [[ -f $template/system.reg ]] && return 0
  mkdir -p "$cache"
  exec {lock}>"$cache/wine-prefix.lock"
  flock "$lock"
  if [[ ! -f $template/system.reg ]]; then
    local fresh
    fresh=$(mktemp -d "$cache/.wine-prefix.XXXXXX")
    # wineserver -w: the prefix is whole (its registry written) once it ends.
    WINEPREFIX=$fresh isolate sh -c '"$1" wineboot -i >/dev/null 2>&1; "$2" -w' sh "$WINE64" "$WINESERVER"
    if [[ ! -f $fresh/system.reg ]]; then
      rm -rf "$fresh"
      echo "run.sh: could not make a Wine prefix" >&2
      exit 1
    fi
    rm -rf "$template"
    mv "$fresh" "$template"
  fi
  exec {lock}>&-
}

if [[ ${1:-} == --template ]]; then
  make_template
  echo "$template"
  exit 0
fi
[[ $# -ge 1 ]] || { echo "usage: run.sh PROGRAM.exe [ARGS...] | --template" >&2; exit 2; }
make_template
work=$(mktemp -d "${TMPDIR:-/tmp}/tf-wine.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -a --reflink=auto "$template" "$work/prefix"
# The program's exit status is the run's; its wineserver ends with it.
WINEPREFIX=$work/prefix TF_WINESERVER=$WINESERVER isolate sh -c '
  ip link set lo up 2>/dev/null
  wine=$1
  shift
  "$wine" "$@"
  rc=$?
  "$TF_WINESERVER" -k 2>/dev/null
  exit $rc' sh "$WINE64" "$@"
