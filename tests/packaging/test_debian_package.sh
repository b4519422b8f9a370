#!/usr/bin/env bash
# The Debian package from dist/: lintian finds no error; unpacked into a throwaway root, it holds the
# program, its links, the kernel images, the manual pages, the example and the service, and the
# unpacked program runs (--version, a short --benchmark, vek_gpu on the fake driver with the
# packaged images as an unprivileged user without capabilities); the service unit passes systemd-analyze verify; the maintainer scripts make and
# remove the system user (with stand-in adduser/deluser/getent that record their calls).
# Usage: test_debian_package.sh BUILD_DIR DIST_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
dist=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

debs=("$dist"/vek-miner_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "expected one vek-miner .deb in $dist"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)

## lintian: no error (warnings and notes are printed, not failed).
lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" | tee "$work/lintian.txt" ||
  fail "lintian reports errors"
grep -q '^E:' "$work/lintian.txt" && fail "lintian reports errors"

## Contents.
root=$work/root
dpkg -x "$deb" "$root"
mkdir -p "$work/control" && dpkg-deb -e "$deb" "$work/control"
for f in usr/bin/vek_cpu usr/share/man/man1/vek_cpu.1.gz usr/share/doc/vek-miner/copyright \
  usr/share/doc/vek-miner/changelog.gz usr/share/doc/vek-miner/examples/vek.json \
  lib/systemd/system/vek-miner@.service; do
  [[ -f $root/$f ]] || fail "the package lacks /$f"
done
for name in vek_gpu vek_xpu; do
  [[ $(readlink "$root/usr/bin/$name") == vek_cpu ]] || fail "/usr/bin/$name is not a link to vek_cpu"
  [[ -e $root/usr/share/man/man1/$name.1.gz ]] || fail "no manual page for $name"
done
jq -ne 'input | .stratum and .user' "$root/usr/share/doc/vek-miner/examples/vek.json" >/dev/null ||
  fail "the example configuration is not a miner configuration"
dpkg-deb -f "$deb" Depends | grep -q 'adduser' || fail "Depends lacks adduser"
dpkg-deb -f "$deb" Depends | grep -q 'libjansson' || fail "Depends lacks the shared libraries"

## The unpacked program runs.
"$root/usr/bin/vek_cpu" --version >"$work/version.txt" 2>&1 || fail "--version failed"
grep -q "vek_gpu.*$version" "$work/version.txt" || fail "--version does not name $version"
timeout 60 "$root/usr/bin/vek_cpu" --benchmark -u hoosat:any --time-limit 3 -t 1 --api-bind 0 --no-color \
  >"$work/bench.txt" 2>&1 || fail "--benchmark failed: $(tail -c 2000 "$work/bench.txt")"
grep -Eq 'Benchmark: [0-9.]*[1-9][0-9.]* [kMG]?H/s' "$work/bench.txt" ||
  fail "no benchmark rate: $(tail -c 2000 "$work/bench.txt")"

images=$root/usr/share/vek_fpu/fatbins
if [[ -n $(find "$build/fatbins" -name 'vek_gpu_sm*.cubin' 2>/dev/null) ]]; then
  [[ $(find "$images" -name 'vek_gpu_sm*.cubin' | wc -l) == $(find "$build/fatbins" -name 'vek_gpu_sm*.cubin' | wc -l) ]] ||
    fail "the package does not carry every kernel image"
  # The package's image folder is one the installed program searches by itself.
  grep -aqF /usr/share/vek_fpu/fatbins "$root/usr/bin/vek_cpu" || fail "the program does not search /usr/share/vek_fpu/fatbins"
  # As the service runs it: another user than root, no new privileges, no capabilities, and a
  # program folder it cannot write (so the autotune results are not kept). Everything it reads lies
  # under the work folder, which that user may enter.
  chmod 755 "$work"
  mkdir "$work/driver" && cp "$build"/fake_driver/lib*.so.1 "$work/driver/"
  (cd "$work" && VEK_FAKE_GPUS=sms=2 LD_LIBRARY_PATH="$work/driver" VEK_CUBIN_DIR="$images" \
    setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs --bounding-set=-all \
    timeout 90 "$root/usr/bin/vek_gpu" --benchmark -u hoosat:any --time-limit 4 --api-bind 0 --no-color) \
    >"$work/gpu.txt" 2>&1 || fail "vek_gpu --benchmark failed: $(tail -c 3000 "$work/gpu.txt")"
  grep -q 'Successfully loaded optimised kernel' "$work/gpu.txt" || fail "no kernel loaded: $(tail -c 3000 "$work/gpu.txt")"
  grep -Eq 'Benchmark: [0-9.]*[1-9][0-9.]* [kMG]?H/s' "$work/gpu.txt" || fail "no GPU rate: $(tail -c 3000 "$work/gpu.txt")"
else
  echo "kernel images: skipped (none in this build)"
fi

## The service unit. systemd-analyze checks that ExecStart's program exists and that the manual
## page named in Documentation= is found, so it reads a copy that points into the unpacked root.
mkdir -p "$work/units"
for instance in cpu gpu; do
  sed "s|/usr/bin/|$root/usr/bin/|" "$root/lib/systemd/system/vek-miner@.service" \
    >"$work/units/vek-miner@$instance.service"
  # verify exits 0 on unknown keys and values it cannot parse, only saying so: any word fails.
  report=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/units/vek-miner@$instance.service" 2>&1) &&
    [[ -z $report ]] || fail "systemd-analyze verify vek-miner@$instance.service: $report"
done
grep -q '^ExecStart=/usr/bin/vek_%i .*--api-bind 127\.0\.0\.1$' "$root/lib/systemd/system/vek-miner@.service" ||
  fail "the service does not pin the API to loopback"
grep -q '^User=vek$' "$root/lib/systemd/system/vek-miner@.service" || fail "the service does not run as vek"
systemd-analyze security --offline=yes --threshold=50 "$work/units/vek-miner@gpu.service" >"$work/security.txt" ||
  fail "service exposure above 5.0: $(tail -n 3 "$work/security.txt")"
tail -n 1 "$work/security.txt"

## Maintainer scripts, with stand-ins that record their calls.
mkdir -p "$work/bin"
for tool in adduser deluser; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
done
printf '#!/bin/sh\n[ -f "%s/user_exists" ]\n' "$work" >"$work/bin/getent"
chmod +x "$work/bin"/*
# DPKG_ROOT points the scripts' file operations into the throwaway root.
maint() { DPKG_ROOT=$root PATH="$work/bin:$PATH" sh "$work/control/$1" "${@:2}"; }
mkdir -p "$root/var/lib/vek" && touch "$root/var/lib/vek/.vek_autotune_x.txt"
: >"$work/calls"
maint postinst configure
grep -q '^adduser --system --group .* vek$' "$work/calls" || fail "postinst made no system user: $(cat "$work/calls")"
touch "$work/user_exists" && : >"$work/calls"
maint postinst configure
[[ ! -s $work/calls ]] || fail "postinst made the user again: $(cat "$work/calls")"
maint postrm remove
[[ ! -s $work/calls ]] || fail "postrm remove deleted the user: $(cat "$work/calls")"
[[ -d $root/var/lib/vek ]] || fail "postrm remove deleted the state folder"
maint postrm purge
grep -q '^deluser --system --quiet vek$' "$work/calls" || fail "postrm purge kept the user"
[[ ! -e $root/var/lib/vek ]] || fail "postrm purge kept the state folder"
echo "Debian package $version: all passed"
