#!/usr/bin/env bash
# Installs what is missing on Debian 12. Safe to run again: it only installs
# what is missing, and is quick when nothing is.
#
#   scripts/bootstrap.sh          what building and running the finder needs
#   scripts/bootstrap.sh --demo   that, and what scripts/demo.sh needs: iproute2,
#                                 Python, Chromium, Node.js with npm, and the
#                                 screenshot script's npm package (playwright-core,
#                                 in tools/browser; no browser download)
#   scripts/bootstrap.sh --windows  what the Windows build (cmake --preset
#                                 windows) needs: mingw-w64, NSIS and Debian 12's
#                                 utf8proc source
#   scripts/bootstrap.sh --test   all of the above, and what the tests, checks,
#                                 fuzzing and benchmarks need, Wine included
#                                 (scripts/test.sh runs this)
#
# Run through sudo, it installs the npm packages as the user who called sudo,
# so that nothing in the source tree belongs to root.
#
# The test tools include servers (nginx, avahi-daemon) that a desktop with
# systemd may start on installation; the tests themselves run them only
# inside network namespaces they create.
#
# macOS (Homebrew) equivalents, for building the program itself (configure
# with -DTF_TESTS=OFF; the tests that build virtual networks are Linux-only):
#   brew install cmake ninja boost utf8proc
set -euo pipefail
cd "$(dirname "$0")/.."

testing=0
windows=0
demo=0
case "${1:-}" in
  "") ;;
  --demo) demo=1 ;;
  --windows) windows=1 ;;
  --test) testing=1 windows=1 demo=1 ;;
  *) echo "usage: scripts/bootstrap.sh [--demo | --windows | --test]" >&2; exit 2 ;;
esac

program=(
  # build (dpkg-dev: the package's library dependencies) and run (xdg-open)
  cmake ninja-build g++ dpkg-dev
  libboost1.81-dev libutf8proc-dev
  xdg-utils
)
tests=(
  # unit tests; benchmarks (the bench preset)
  libgtest-dev libgmock-dev libbenchmark-dev libldns-dev
  # checks and fuzzing
  clang clang-format clang-tidy libclang-rt-14-dev
  # process, interop and browser tests; the package's checks; benchmarks
  iproute2 procps python3 python3-dnspython avahi-daemon chromium nodejs npm wrk nginx-light
  lintian desktop-file-utils appstream
  # a namespace's firewall refusing the program's sends (the network report)
  nftables
  # the Windows build's tests: Wine (run only in network namespaces of their own)
  wine64
)
demo_run=(
  # the demo: network namespaces, the virtual LAN (Python), screenshots
  iproute2 python3 chromium nodejs npm
)
windows_build=(
  # the Windows build: cross compiler, Boost's headers, GoogleTest's sources, the installer
  g++-mingw-w64-x86-64-posix libboost1.81-dev libgtest-dev libgmock-dev nsis
)
packages=("${program[@]}")
if ((demo)); then packages+=("${demo_run[@]}"); fi
if ((windows)); then packages+=("${windows_build[@]}"); fi
if ((testing)); then packages+=("${tests[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  # nodejs/npm may come from elsewhere; a working node and npm are enough.
  if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then continue; fi
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ $status == installed ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  if [[ $(id -u) -eq 0 ]]; then
    sudo=()
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo=(sudo -n)
  else
    echo "bootstrap: cannot install as a normal user without sudo; please install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Windows build compiles Debian 12's utf8proc source package (unpacked
# once into the user's cache).
if ((windows)); then
  ./scripts/utf8proc-source.sh >/dev/null
fi

# The owner of the source tree, when started through sudo by another user.
as_user=()
if [[ $(id -u) -eq 0 && -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
  as_user=(runuser -u "$SUDO_USER" --)
fi

# npm packages of a folder, from its lock file, when missing or out of date.
npm_ci() {
  local dir=$1 probe=$2
  if [[ ! -d $dir/node_modules/$probe ]] || [[ $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ]]; then
    (cd "$dir" && "${as_user[@]}" env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --no-update-notifier --loglevel=error)
  fi
}

# Debian's chromium driven by playwright-core (no browser download): the
# demo's screenshots and the browser tests; axe-core for the latter.
if ((demo)); then npm_ci tools/browser playwright-core; fi
if ((testing)); then npm_ci tests/browser axe-core; fi
