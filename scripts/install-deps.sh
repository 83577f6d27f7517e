#!/usr/bin/env bash
# Installs, with apt-get, everything the project needs to build, test and run on Debian 12.
# The one list of packages: the README's commands and CI all go through this script.
# Usage: install-deps.sh [--fuzz]
set -euo pipefail

packages=(
  g++ cmake make ninja-build pkg-config     # compiler and build
  googletest libgtest-dev libgmock-dev      # tests
  libbenchmark-dev                          # bench/
  qt6-base-dev qt6-base-dev-tools           # the window: Qt Widgets, moc, uic, rcc
  qt6-qpa-plugins                           # its X11 and offscreen platforms
  fonts-dejavu-core                         # a sans font with Cyrillic letters
  xvfb xauth xdotool                        # window tests and screenshots without a display
  strace                                    # tests of what the command line writes and opens
)
# The reports for machines (--json, --metrics): the JSON library, and the schema's validator
# of the report test.
packages+=(nlohmann-json3-dev python3 python3-jsonschema)
# The Debian package (cpack -G DEB) and its test: dpkg-shlibdeps and dpkg -x, lintian, and
# man to read the installed pages.
packages+=(dpkg-dev file lintian man-db)
# The fuzzers (README, "Fuzzing") need clang and its libFuzzer runtime; only they ask for it.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
fi

# The regional-format tests read dates under ru_RU.UTF-8, which the locales package generates
# (below, once).
packages+=(locales)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  # apt-get's own output goes to a log, shown only when the installation fails: the build and
  # the check are what the screen is for.
  log=${TMPDIR:-/tmp}/btrcheck-install-deps.log
  echo "install-deps: installing with apt-get: ${missing[*]} (log: $log)"
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "install-deps: the installation failed; its log is above and in $log" >&2
    exit 1
  fi
else
  echo "install-deps: all packages already installed"
fi

# ru_RU.UTF-8, generated when missing: enabled in /etc/locale.gen, then locale-gen.
if ! locale -a 2>/dev/null | grep -qix 'ru_RU\.utf-\?8'; then
  echo "install-deps: generating the ru_RU.UTF-8 locale"
  [ -f /etc/locale.gen ] && sed -i 's/^# *\(ru_RU\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^ru_RU\.UTF-8 UTF-8' /etc/locale.gen || echo 'ru_RU.UTF-8 UTF-8' >>/etc/locale.gen
  locale-gen >/dev/null
fi
