#!/usr/bin/env bash
# Installs the Debian packages the build needs; only what is missing.
#   setup-deps.sh runtime   what the library and the tools need (make demo, make install)
#   setup-deps.sh [test]    that and what the tests and benchmarks need (make test)
set -euo pipefail
runtime=(g++ cmake make pkg-config libpng-dev libtiff-dev libjpeg62-turbo-dev zlib1g-dev
         libusb-1.0-0-dev)
# Searchable PDFs (ktscan scan --ocr): tesseract's library and its English data.
runtime+=(libtesseract-dev libleptonica-dev tesseract-ocr-eng)
# `ktscan serve`: HTTP server, XML reader, mDNS through avahi, HTTPS.
runtime+=(libcpp-httplib-dev libpugixml-dev libavahi-client-dev libssl-dev)
# The web page's JSON endpoints (ktscan serve).
runtime+=(nlohmann-json3-dev)
test_only=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format
           umockdev libumockdev-dev python3-pil fonts-dejavu-core poppler-utils libtiff-tools
           libjpeg-turbo-progs gcovr)
# The server's tests: mDNS between two network namespaces (own D-Bus and avahi daemons), Debian's
# sane-airscan as the eSCL client (loaded by the test only; never its recommends), HTTPS.
test_only+=(avahi-daemon avahi-utils dbus sane-airscan iproute2 curl openssl)
# The web page's browser tests: Debian's chromium driven by puppeteer-core (npm, tests/web).
test_only+=(chromium nodejs)
# The 32-bit Windows module: cross compiler, and 32-bit wine to run its tests.
test_only+=(g++-mingw-w64-i686 binutils-mingw-w64-i686 libz-mingw-w64-dev wine wine32:i386)
case "${1:-test}" in
    runtime) packages=("${runtime[@]}") ;;
    test) packages=("${runtime[@]}" "${test_only[@]}") ;;
    *) echo "usage: setup-deps.sh [runtime|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
# Debian's nodejs comes without npm (another build of node brings its own).
if [ "${1:-test}" = test ] && ! command -v npm >/dev/null; then missing+=(npm); fi
# puppeteer-core as pinned in tests/web/package-lock.json; it never downloads a browser.
# Installed again only when the lock file changed since.
web_test_modules() {
    local web="$(dirname "$0")/../tests/web"
    if [ "${1:-test}" = test ] &&
        ! [ "$web/node_modules/.package-lock.json" -nt "$web/package-lock.json" ]; then
        (cd "$web" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
    fi
}
if [ ${#missing[@]} -eq 0 ]; then
    echo "setup-deps: all packages present"
    web_test_modules "${1:-test}"
    exit 0
fi
echo "setup-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
web_test_modules "${1:-test}"
