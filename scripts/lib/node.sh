# The Node.js of the interface's build and tests; sourced by the scripts.
#
# The system's `node` serves when it is 20.19 or newer. Otherwise the one
# pinned in scripts/node.lock does: scripts/setup fetches it into the
# dependency cache (the folder cmake/npm_fetch.cmake uses) and every script
# puts it first on PATH for itself and what it starts. Nothing outside the
# cache changes.

tolvarin_node_lock="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/node.lock"
read -r tolvarin_node_package tolvarin_node_version tolvarin_node_integrity \
  < <(grep -v -e '^#' -e '^[[:space:]]*$' "$tolvarin_node_lock")

# Whether the node program $1 is 20.19 or newer.
node_is_recent() {
  local version major minor
  version=$("$1" --version 2>/dev/null) || return 1
  version=${version#v}
  major=${version%%.*}
  minor=${version#*.}
  minor=${minor%%.*}
  [[ $major =~ ^[0-9]+$ && $minor =~ ^[0-9]+$ ]] || return 1
  ((major > 20 || (major == 20 && minor >= 19)))
}

# The dependency cache's npm folder, chosen as cmake/npm_fetch.cmake chooses it.
tolvarin_npm_cache() {
  if [ -n "${TOLVARIN_CACHE_DIR:-}" ]; then
    echo "$TOLVARIN_CACHE_DIR/npm"
  elif [ -n "${XDG_CACHE_HOME:-}" ]; then
    echo "$XDG_CACHE_HOME/tolvarin/npm"
  else
    echo "$HOME/.cache/tolvarin/npm"
  fi
}

pinned_node_dir() { echo "$(tolvarin_npm_cache)/$tolvarin_node_package-$tolvarin_node_version"; }

# Puts a recent enough node first on PATH (the system's, else the pinned
# one); fails when there is none yet.
use_tolvarin_node() {
  if command -v node >/dev/null 2>&1 && node_is_recent node; then return 0; fi
  local dir
  dir=$(pinned_node_dir)
  [ -x "$dir/bin/node" ] || return 1
  export PATH="$dir/bin:$PATH"
}

# Fetches the pinned node with npm, checks the tarball against the lock's
# integrity (a tarball that does not match is deleted) and unpacks its
# program into the cache.
fetch_pinned_node() {
  local cache tarball expected staging dir
  cache=$(tolvarin_npm_cache)
  mkdir -p "$cache"
  tarball="$cache/$tolvarin_node_package-$tolvarin_node_version.tgz"
  expected=$(printf '%s' "${tolvarin_node_integrity#sha512-}" | base64 -d | od -An -v -tx1 | tr -d ' \n')
  if [ ! -f "$tarball" ] || [ "$(sha512sum <"$tarball" | cut -d' ' -f1)" != "$expected" ]; then
    rm -f "$tarball"
    echo "setup: fetching Node.js $tolvarin_node_version ($tolvarin_node_package)"
    (cd "$cache" && npm pack "$tolvarin_node_package@$tolvarin_node_version" --ignore-scripts --silent \
      --pack-destination "$cache" >/dev/null) || return 1
  fi
  if [ "$(sha512sum <"$tarball" | cut -d' ' -f1)" != "$expected" ]; then
    rm -f "$tarball"
    echo "setup: $tolvarin_node_package $tolvarin_node_version does not match its pinned integrity; refusing it" >&2
    return 1
  fi
  # Unpacked aside, then moved into place: a half-unpacked program is never used.
  dir=$(pinned_node_dir)
  staging=$(mktemp -d "$cache/.node.XXXXXX")
  if ! tar -xzf "$tarball" -C "$staging" package/bin/node; then
    rm -rf "$staging"
    return 1
  fi
  rm -rf "$dir"
  mv "$staging/package" "$dir"
  rmdir "$staging"
}
