#!/usr/bin/env bash
# The Debian packages each group of suites needs, in one list. `ensure-packages.sh GROUP...`
# checks them: as root it installs what is missing; otherwise it prints the one apt-get line to
# run and fails. Groups: test fuzz bench windows package-deb package.
set -euo pipefail

packages_of() {
    case "$1" in
        # make test: the build, the unit and tool suites, the dissector under tshark, the
        # command-line parser, capture files for nodra record and replay (libpcap), the Python and
        # .NET bindings (python3-dev: the Python accelerator; nunit-console and libnunit-cil-dev: the
        # .NET tests), nodra(1) and the reference pages (scdoc renders them, groff and man check
        # them), the libuv and Qt examples; nodra bridge on libmosquitto, tested against a broker of
        # the tests' own (mosquitto) with certificates made by openssl, and its Python consumer.
        test) echo cmake make gcc g++ pkg-config libgtest-dev libgmock-dev binutils tshark libcli11-dev libpcap-dev python3-pytest python3-dev mono-mcs mono-runtime nunit-console libnunit-cil-dev scdoc groff-base man-db libuv1-dev qtbase5-dev \
            libmosquitto-dev mosquitto openssl python3-paho-mqtt ;;
        # make fuzz and make memcheck.
        fuzz) echo clang libclang-rt-14-dev llvm valgrind ;;
        # make bench and make bench-quick (gnuplot draws the plot; time measures bench/devices.sh;
        # the bridge's benchmark runs its own mosquitto).
        bench) echo libbenchmark-dev libuv1-dev gnuplot-nox time libmosquitto-dev mosquitto ;;
        # make win32-test and make win64-test: mingw-w64 and Wine (wine32 is an i386 package).
        windows) echo g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64 googletest file util-linux ;;
        # make package-deb, the Debian packages alone (a Linux-only build): the build, CLI11 for
        # the nodra tool, libpcap-dev for its record and replay, libmosquitto-dev for its bridge,
        # scdoc for its man pages and the reference pages; dpkg-dev and file for the packages
        # themselves.
        package-deb) echo cmake make g++ pkg-config binutils libcli11-dev libpcap-dev libmosquitto-dev scdoc dpkg-dev file ;;
        # make package (every target: the .debs as above, the zips, then the wheels and the NuGet
        # package made from them), make package-test and make abi-check, on a machine with
        # nothing else: the mingw-w64 cross compilers for the zips, llvm's llvm-dlltool for their
        # nodra.lib and mcs for their Nodra.Net.dll; Debian's python3 builds the wheels offline
        # and nuget packs the NuGet package; python3-dev builds the Linux wheel's accelerator.
        # The packages' tests: lintian, Wine for the zips' hosts (clang and lld-14's lld-link-14
        # build them), a venv for the wheel and its suite, Mono for the NuGet host; abigail-tools
        # for the ABI check.
        package) echo "$(packages_of package-deb)" unzip lintian \
            g++-mingw-w64-i686 g++-mingw-w64-x86-64 llvm clang lld-14 wine wine32:i386 wine64 \
            python3 python3-dev python3-build python3-setuptools python3-wheel python3-venv python3-pytest \
            mono-mcs mono-runtime nuget abigail-tools ;;
        *) echo "unknown group: $1 (groups: test fuzz bench windows package-deb package)" >&2; return 1 ;;
    esac
}

wanted=()
for group in "$@"; do
    list=$(packages_of "$group")
    # shellcheck disable=SC2206
    wanted+=($list)
done

missing=()
for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

needs_i386=0
for package in "${missing[@]}"; do
    case "$package" in *:i386) needs_i386=1 ;; esac
done

if [ "$(id -u)" -ne 0 ]; then
    line="apt-get install ${missing[*]}"
    [ "$needs_i386" -eq 1 ] && line="dpkg --add-architecture i386 && apt-get update && $line"
    echo "missing Debian packages; run as root: $line" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ "$needs_i386" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
