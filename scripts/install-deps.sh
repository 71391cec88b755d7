#!/usr/bin/env bash
# Installs the Debian packages the client needs to build and run; with --test also the peers the
# tests start (database servers, the keyring, a virtual display, node and the pinned reference MCP
# servers), with --format clang-format, with --lint clang-tidy. Flags combine.
# Only what is missing is installed; safe to run any number of times.
set -euo pipefail

want_test=0
want_format=0
want_lint=0
for arg in "$@"; do
  case "$arg" in
    --test) want_test=1 ;;
    --format) want_format=1 ;;
    --lint) want_lint=1 ;;
    *)
      echo "usage: $0 [--test] [--format] [--lint]" >&2
      exit 2
      ;;
  esac
done

packages=(
  # build
  cmake ninja-build g++ pkg-config make
  # Qt 6 and friends
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libqt6svg6
  qcoro-qt6-dev qtkeychain-qt6-dev
  libssl-dev openssl nlohmann-json3-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  # fonts the look asks for
  fonts-inter fonts-jetbrains-mono fonts-noto-core
  fonts-noto-color-emoji
  # programs the agent's tools run on this machine
  git ripgrep
)

if [ "$want_test" = 1 ]; then
  packages+=(
    # test peers: scripted servers, the keyring on a private bus, a virtual display
    python3 dbus dbus-x11 gnome-keyring libsecret-tools xvfb xauth
    # database and TCP peers of the executor's tests
    sqlite3 postgresql postgresql-client mariadb-server mariadb-client redis-server
  )
fi
# `make format` and `make format-check` (CI runs the check after the tests).
if [ "$want_format" = 1 ]; then
  packages+=(clang-format)
fi
# `make lint`; CI does not lint, so it does not install it.
if [ "$want_lint" = 1 ]; then
  packages+=(clang-tidy)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm run the reference MCP servers and the run_tests tests' package.json; a node
# installed another way (one that brings its own npm) is used as it is.
if [ "$want_test" = 1 ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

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
if [ "$want_test" = 1 ]; then
  "$(dirname "$0")/install-mcp-peers.sh" ${BX_MCP_PEERS_DIR:+"$BX_MCP_PEERS_DIR"} ||
    echo "warning: the reference MCP servers could not be installed; their tests will be skipped" >&2
fi
