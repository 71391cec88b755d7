#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the client need.
# Only what is missing is installed; safe to run any number of times.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config make
  # style (make format, make format-check)
  clang-format
  # Qt 6 and friends
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libqt6svg6
  qcoro-qt6-dev qtkeychain-qt6-dev
  libssl-dev openssl nlohmann-json3-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  # fonts the look asks for
  fonts-inter fonts-jetbrains-mono fonts-noto-core
  fonts-noto-color-emoji
  # test peers
  python3 git ripgrep dbus dbus-x11 gnome-keyring libsecret-tools xvfb xauth
  # database and TCP peers of the executor's tests
  sqlite3 postgresql postgresql-client mariadb-server mariadb-client redis-server
)

# The run_tests tests drive a package.json through npm; a node installed some other way serves too.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

# `make lint` asks for clang-tidy as well; CI does not lint, so it does not install it.
if [ "${1:-}" = "--lint" ]; then
  packages+=(clang-tidy)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm run the reference MCP servers of the tests; a node installed another way (one
# that brings its own npm) is used as it is.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The pinned reference MCP servers, into the build folder (BX_MCP_PEERS_DIR when set). Without
# them only the tests that talk to them are skipped, so a failure here is no reason to stop.
"$(dirname "$0")/install-mcp-peers.sh" ${BX_MCP_PEERS_DIR:+"$BX_MCP_PEERS_DIR"} ||
  echo "warning: the reference MCP servers could not be installed; their tests will be skipped" >&2
