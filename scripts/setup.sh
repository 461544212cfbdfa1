#!/usr/bin/env bash
# Installs the Debian packages the build needs; does nothing when all are present.
set -euo pipefail
# dpkg-dev and file: cpack's Debian packages find their dependencies with them;
# lintian reviews those packages.
packages=(cmake g++ make pkg-config libsqlite3-dev liblog4cpp5-dev libssl-dev libgtest-dev sqlite3
  dpkg-dev file lintian)
missing=()
for p in "${packages[@]}"; do
  # Installed, not just known to dpkg: a package removed but not purged keeps
  # its status entry (and `dpkg -s` then succeeds) without its files.
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: these packages are missing and installing them needs root, but there is no sudo;" \
      "as root, run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
echo "setup: installing ${missing[*]}" >&2
# Through env: sudo drops the caller's environment.
if ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q ||
   ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"; then
  echo "setup: apt-get could not install ${missing[*]}: is the package archive reachable" \
    "(network, proxy) and are these packages in its sources?" >&2
  exit 1
fi
