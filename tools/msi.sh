#!/usr/bin/env bash
# Builds Memotak's MSI with wixl from cmake/packaging/msi/Memotak.wxs:
#
#   bash tools/msi.sh VERSION FOLDER OUT.msi
#
# FOLDER holds Memotak.exe, MemotakSetup.dll and icon128.ico (wixl takes
# file names relative to where it runs). VERSION has four parts, the build
# number last. tools/release.sh runs it; the MSI test builds other versions
# of the same files with it.
#
# wixl writes the Upgrade table's row for older versions without the
# attributes the source asks for (IncludeMaximum, MigrateFeatures): without
# the first, another build of the same version installs beside this one
# instead of being replaced; without the second, an upgrade forgets that
# the Startup entry was left out. The row is put right here, and checked.
set -euo pipefail

die() { printf 'msi.sh: %s\n' "$*" >&2; exit 1; }
(($# == 3)) || die "usage: msi.sh VERSION FOLDER OUT.msi"
version=$1 folder=$2 out=$3
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "version '$version' is not of four parts"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[[ $out == /* ]] || out=$PWD/$out

rm -f "$out"
(cd "$folder" && wixl -a x86 -D "Version=$version" -D ProgramExe=Memotak.exe -D SetupDll=MemotakSetup.dll \
    -D Icon=icon128.ico -o "$out" "$root/cmake/packaging/msi/Memotak.wxs") || die "wixl failed"
[[ -f $out ]] || die "wixl made no $out"

# msidbUpgradeAttributes: MigrateFeatures 1, OnlyDetect 2, IncludeMinimum
# 256, IncludeMaximum 512.
tables=$(mktemp -d)
trap 'rm -rf "$tables"' EXIT
msiinfo export "$out" Upgrade | awk -F'\t' 'BEGIN { OFS = "\t" }
    NR > 3 && $7 ~ /^WIX_UPGRADE_DETECTED/ { $5 = 1 + 256 + 512 }
    { print }' >"$tables/Upgrade.idt"
msibuild "$out" -i "$tables/Upgrade.idt" || die "msibuild cannot write the Upgrade table"
msiinfo export "$out" Upgrade | tr -d '\r' | awk -F'\t' -v v="$version" '
    $7 == "WIX_UPGRADE_DETECTED" && $2 == "0.0.0" && $3 == v && $5 == 769 { upgrade = 1 }
    $7 == "WIX_DOWNGRADE_DETECTED" && $2 == v && $5 == 2 { downgrade = 1 }
    END { exit !(upgrade && downgrade) }' || die "the MSI's Upgrade table is not as it must be: $(msiinfo export "$out" Upgrade)"
