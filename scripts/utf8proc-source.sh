#!/usr/bin/env bash
# Unpacks Debian 12's utf8proc source package (the version Debian 12 ships)
# for the Windows build, which compiles it with the cross compiler, into
# ${XDG_CACHE_HOME:-~/.cache}/tavorinex-finder/utf8proc-<version>; quick when
# it is already there. Prints that folder.
#
# The source comes from the Debian archive this machine already uses: a
# deb-src twin of its own Debian entries goes into a file of its own under
# /etc/apt/sources.list.d/ (root or sudo needed once).
set -euo pipefail
version=2.8.0-1
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tavorinex-finder
dest=$cache/utf8proc-$version
if [[ -f $dest/utf8proc.c && -f $dest/utf8proc.h ]]; then
  echo "$dest"
  exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  sudo=(sudo -n)
else
  sudo=(missing_root)
fi
missing_root() {
  echo "utf8proc-source: adding the deb-src entry needs root or sudo" >&2
  return 1
}

# Whether apt knows the source package already.
known() { apt-cache showsrc utf8proc 2>/dev/null | grep -q "^Version: $version$"; }

if ! known; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  list=/etc/apt/sources.list.d/tavorinex-finder-src.sources
  twin=$(mktemp)
  trap 'rm -f "$twin"' EXIT
  # deb822 stanzas of type deb for this release, as deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f && $f != "$list" ]] || continue
    awk -v rel="$codename" '
      function flush() { if (text != "" && isdeb && hasrel) printf "%s\n", text; text = ""; isdeb = 0; hasrel = 0 }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) isdeb = 1; text = text "Types: deb-src\n"; next }
      /^Suites:/ { if (index($0, rel) > 0) hasrel = 1 }
      { text = text $0 "\n" }
      END { flush() }' "$f" >>"$twin"
  done
  # One-line entries ("deb URI SUITE COMPONENTS") for this release.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    sed -n "s|^deb \(\[[^]]*\] \)\?\([^ ]*\) \($codename[^ ]*\) \(.*\)$|Types: deb-src\nURIs: \2\nSuites: \3\nComponents: \4\n|p" "$f" >>"$twin"
  done
  if [[ ! -s $twin ]]; then
    echo "utf8proc-source: no Debian '$codename' entry to add a deb-src twin of" >&2
    exit 1
  fi
  echo "utf8proc-source: adding $list and updating the package lists" >&2
  "${sudo[@]}" install -m 0644 "$twin" "$list"
  "${sudo[@]}" apt-get update -qq
  known || { echo "utf8proc-source: the archive has no utf8proc $version source" >&2; exit 1; }
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/.utf8proc.XXXXXX")
# apt checks the files against the signed index; dpkg-source applies Debian's patches.
if ! (cd "$work" && apt-get source -qq --download-only "utf8proc=$version" &&
  dpkg-source -x --no-copy utf8proc_"${version%-*}"-*.dsc src) >"$work/log" 2>&1; then
  cat "$work/log" >&2
  rm -rf "$work"
  exit 1
fi
rm -rf "$dest"
mv "$work/src" "$dest"
rm -rf "$work"
echo "$dest"
