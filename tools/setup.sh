#!/usr/bin/env bash
# Prepares this machine for Memotak: the Debian packages, the native build
# (message server, generator, native tests), the Wine prefix and the 32-bit
# Windows cross build. Each step is skipped or incremental when its work is
# done already, so running it again costs a few seconds.
#
#   bash tools/setup.sh [STEP...]     steps: packages native prefix win32
#                                     (default: all of them, in that order)
#
# Needs root for the packages step, and only when something is missing.
# Build output goes to build/logs/*.log; the tail is shown when a step fails.
# MEMOTAK_VERBOSE=1 shows all output as it comes.
set -euo pipefail

# shellcheck source=tools/testbed.sh
source "$(dirname "${BASH_SOURCE[0]}")/testbed.sh"
tb_export_env
cd "$TB_ROOT"
mkdir -p "$TB_LOGDIR"

PACKAGES=(
    wine wine64 wine32:i386
    g++-mingw-w64-i686-posix cmake googletest libgtest-dev libbenchmark-dev g++ make
    xvfb xauth xdotool x11-utils x11-apps trayer imagemagick procps
    libasio-dev libsqlite3-dev libcli11-dev libssl-dev clang libfuzzer-14-dev systemd
    fonts-wine
    nsis lintian dpkg-dev fakeroot binutils-mingw-w64-i686 file
    wixl msitools osslsigncode openssl man-db iproute2
    # Wine's Schannel and crypt32 load the host's GnuTLS (only a Recommends
    # of Wine's own packages); the TLS peer of the tests is Python's ssl.
    libgnutls30:i386 python3
    libpq-dev postgresql-15
    # The deployment guide's automatic failover, followed by
    # package.cluster_recipe.
    patroni etcd-server
    # Sign-on: the server's GSSAPI (found by CMake through pkg-config), a
    # throw-away realm for the tests (tools/krb5_realm.sh), Python's GSSAPI
    # for a peer, and the 32-bit Kerberos libraries Wine's SSPI loads (again
    # only Recommends).
    libkrb5-dev pkgconf krb5-kdc krb5-admin-server krb5-user python3-gssapi
    libkrb5-3:i386 libgssapi-krb5-2:i386
)
JOBS=$(nproc)

# run_logged LOG COMMAND...: runs COMMAND with its output in LOG (or on the
# terminal with MEMOTAK_VERBOSE=1); shows the end of LOG when it fails.
run_logged() {
    local log=$1
    shift
    if [[ ${MEMOTAK_VERBOSE:-0} == 1 ]]; then
        # Not a pipe: Wine's helper processes inherit the output of the
        # first Wine program of a session and would keep a pipe open.
        "$@" > >(tee "$log") 2>&1 </dev/null
        return
    fi
    if ! "$@" >"$log" 2>&1 </dev/null; then
        tb_warn "failed: $*"
        tail -n 60 "$log" >&2
        tb_warn "full output: $log"
        return 1
    fi
}

# ---------------------------------------------------------------- packages

installed() {
    [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == "install ok installed" ]]
}

step_packages() {
    local started missing=() p need_arch=0
    started=$(tb_now)
    if [[ $(dpkg --print-architecture) != i386 ]] &&
        ! dpkg --print-foreign-architectures | grep -qx i386; then
        need_arch=1
    fi
    for p in "${PACKAGES[@]}"; do
        installed "$p" || missing+=("$p")
    done
    if ((need_arch == 0 && ${#missing[@]} == 0)); then
        tb_say "packages: all present"
        return 0
    fi
    ((EUID == 0)) || tb_die "packages missing (${missing[*]}): run this as root"
    if ((need_arch)); then
        tb_say "packages: adding the i386 architecture"
        dpkg --add-architecture i386
    fi
    tb_say "packages: installing ${#missing[@]}: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Other sessions on the machine may be installing at the same time.
    run_logged "$TB_LOGDIR/apt.log" apt-get -o DPkg::Lock::Timeout=600 update -q
    run_logged "$TB_LOGDIR/apt.log.install" \
        apt-get -o DPkg::Lock::Timeout=600 install -y -q -o Dpkg::Use-Pty=0 "${missing[@]}"
    cat "$TB_LOGDIR/apt.log.install" >>"$TB_LOGDIR/apt.log"
    rm -f "$TB_LOGDIR/apt.log.install"
    for p in "${missing[@]}"; do
        installed "$p" || tb_die "package $p did not install; see $TB_LOGDIR/apt.log"
    done
    tb_say "packages: done ($(tb_since "$started"))"
}

# ---------------------------------------------------------------- builds

# build NAME DIR CONFIGURE-ARGS...: configures DIR once, then builds it.
build() {
    local name=$1 dir=$2 started
    shift 2
    started=$(tb_now)
    if [[ ! -f $dir/CMakeCache.txt ]]; then
        tb_say "$name: configuring $dir"
        run_logged "$TB_LOGDIR/$name-configure.log" cmake -S "$TB_ROOT" -B "$dir" "$@" ||
            { rm -f "$dir/CMakeCache.txt"; return 1; }
    fi
    tb_say "$name: building ($JOBS jobs)"
    run_logged "$TB_LOGDIR/$name-build.log" cmake --build "$dir" -j "$JOBS" || return 1
    tb_say "$name: built ($(tb_since "$started"))"
}

step_native() {
    build native "$TB_BUILD/native" -DCMAKE_BUILD_TYPE=Release
}

step_win32() {
    [[ $(cat "$PREFIX_MARKER" 2>/dev/null) == "$PREFIX_VERSION" ]] || step_prefix
    # Builds may run test programs under Wine (to list their tests): without
    # an X display, and in a session of their own unless another one
    # (tools/run.sh, tools/test.sh) holds the prefix, which they then join.
    local own=0 status=0
    if ! tb_prefix_owner >/dev/null; then
        tb_claim_prefix
        own=1
        tb_wineserver_stop
    fi
    (
        unset DISPLAY
        build win32 "$TB_BUILD/win32" \
            -DCMAKE_TOOLCHAIN_FILE="$TB_ROOT/cmake/mingw-i686.cmake" \
            -DCMAKE_BUILD_TYPE=Release \
            -DMEMOTAK_SERVER="$TB_SERVER_EXE"
    ) || status=1
    if ((own)); then
        tb_wineserver_stop
        tb_release_prefix
    fi
    return "$status"
}

# ---------------------------------------------------------------- Wine prefix

# What the prefix is made with; a prefix whose marker names another (an
# older setup's) is made anew.
PREFIX_VERSION="memotak prefix 4: Wine's TrueType fonts in the Windows folder"
PREFIX_MARKER=$TB_PREFIX/.memotak-prefix

# Wine's own TrueType fonts: Marlett, which draws the caption buttons, and
# Tahoma, the face of menus, captions and message boxes. Debian's Wine 8
# looks for them in "<data dir>/../fonts" (/usr/share/fonts, which holds
# only folders), but fonts-wine puts them in "<data dir>/fonts"
# (/usr/share/wine/fonts), so Wine loads none of them and every close box
# shows the letter "r" of some other font. The prefix gets them where a Windows
# installation has its fonts, in the Windows folder's Fonts, which Wine
# reads at every start. Wine's bitmap faces (.fon) stay out: with its MS
# Sans Serif every dialog of the program would change size under Wine, and
# the end-to-end tests and the screenshots place their clicks by the sizes
# the test bed has; the dialog template tests load it on their own.
wine_font_dir() {
    local marlett
    marlett=$(dpkg -L fonts-wine 2>/dev/null | grep -m 1 '/marlett\.ttf$') || true
    if [[ -n $marlett ]]; then dirname "$marlett"; else echo /usr/share/wine/fonts; fi
}
PREFIX_FONTS=$TB_PREFIX/drive_c/windows/Fonts

init_prefix() {
    # Started first, so that Wine's helper processes get the log as their
    # output rather than the caller's terminal or pipe.
    wineserver -p &&
        wineboot -i &&
        # A window without a window manager is slow to destroy when Wine
        # lets one manage it; a crash must end the program rather than wait
        # for a click in winedbg's dialog.
        wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f &&
        wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f &&
        mkdir -p "$PREFIX_FONTS" &&
        cp "$(wine_font_dir)"/*.ttf "$PREFIX_FONTS"/ &&
        # The installer's key, empty: the program reads it, never makes it.
        wine reg add "$TB_SETTINGS_KEY" /f &&
        wine reg delete "$TB_SETTINGS_KEY" /ve /f
}

step_prefix() {
    # The marker is written last: a prefix without it is half made.
    if [[ $(cat "$PREFIX_MARKER" 2>/dev/null) == "$PREFIX_VERSION" ]]; then
        tb_say "prefix: present ($TB_PREFIX)"
        return 0
    fi
    [[ -f $PREFIX_MARKER ]] && tb_say "prefix: made by an older setup; making it anew"
    local started
    started=$(tb_now)
    tb_claim_prefix
    tb_say "prefix: creating $TB_PREFIX (32-bit)"
    tb_wineserver_stop
    rm -rf "$TB_PREFIX"
    mkdir -p "$TB_PREFIX"
    if ! (unset DISPLAY && init_prefix) >"$TB_LOGDIR/prefix.log" 2>&1 </dev/null; then
        tb_warn "prefix: creation failed; see $TB_LOGDIR/prefix.log"
        tb_wineserver_stop
        return 1
    fi
    # The registry reaches its files when the server ends: read it back in
    # a new session. (Output to files: a pipe would be held open by the
    # wineserver that the query starts.)
    tb_wineserver_stop
    local check=$TB_LOGDIR/prefix-check.log
    (
        unset DISPLAY
        wine reg query 'HKCU\Software\Wine\X11 Driver' /v Managed &&
            wine reg query 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog &&
            # An empty key lists nothing: look for it in its parent.
            wine reg query "${TB_SETTINGS_KEY%\\*}"
    ) >"$check" 2>&1 </dev/null || true
    tb_wineserver_stop
    if ! grep -Eq 'Managed[[:space:]]+REG_SZ[[:space:]]+N' "$check" ||
        ! grep -Eq 'ShowCrashDialog[[:space:]]+REG_DWORD[[:space:]]+0x0' "$check" ||
        [[ ! -f $PREFIX_FONTS/marlett.ttf ]] ||
        ! grep -qi 'Tarvenix\\Memotak' "$check"; then
        tb_warn "prefix: settings did not stick; see $check and $TB_LOGDIR/prefix.log"
        return 1
    fi
    echo "$PREFIX_VERSION" >"$PREFIX_MARKER"
    tb_release_prefix
    tb_say "prefix: made ($(tb_since "$started"))"
}

# ---------------------------------------------------------------- main

main() {
    local steps=("$@") step started
    ((${#steps[@]})) || steps=(packages native prefix win32)
    started=$(tb_now)
    trap tb_cleanup EXIT
    for step in "${steps[@]}"; do
        case $step in
        packages | native | prefix | win32) "step_$step" ;;
        *) tb_die "unknown step '$step' (packages, native, prefix, win32)" ;;
        esac
    done
    (($#)) || tb_say "setup: ready ($(tb_since "$started"))"
}

main "$@"
