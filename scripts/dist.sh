#!/usr/bin/env bash
# Builds the release tree when needed and writes the release files to dist/ (or the folder given):
#   vek_gpu-VERSION.tar.gz         HiveOS custom miner package (folder vek_gpu/)
#   vek-mmpos-VERSION.tar.gz       mmpOS custom miner package (folder vek/)
#   vek-miner_VERSION_amd64.deb    Debian package (CPack)
# BUILD_DIR picks the release tree (default build/release); DIST_SKIP_BUILD=1 packs it as it is (the
# tests do). docs/packaging.md describes the files.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
out=$(mkdir -p "${1:-dist}" && cd "${1:-dist}" && pwd)

[[ ${DIST_SKIP_BUILD:-} == 1 ]] || scripts/build.sh "$build" >/dev/null
[[ -x $build/vek_cpu ]] || { echo "dist: no program in $build" >&2; exit 1; }
version=$(sed -n 's/^set(VEK_PACKAGE_VERSION \([0-9.]*\))$/\1/p' cmake/packaging.cmake)
[[ -n $version ]] || { echo "dist: no package version in cmake/packaging.cmake" >&2; exit 1; }

rm -f "$out"/vek_gpu-*.tar.gz "$out"/vek-mmpos-*.tar.gz "$out"/vek-miner_*.deb
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# The program, its two names and the kernel images, as every mining-OS package carries them.
program_folder() {
  mkdir -p "$1/fatbins"
  strip --strip-unneeded -o "$1/vek_cpu" "$build/vek_cpu"
  ln -s vek_cpu "$1/vek_gpu"
  ln -s vek_cpu "$1/vek_xpu"
  if [[ -d $build/fatbins ]]; then  # none without the CUDA toolkit
    find "$build/fatbins" -maxdepth 1 -name 'vek_gpu_sm*.cubin' -exec cp {} "$1/fatbins/" \;
  fi
  install -m 0644 packaging/common/vek-api.sh "$1/"
}

# Reproducible archives: fixed owner, order and times.
archive() {
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@"${SOURCE_DATE_EPOCH:-0}" \
    -C "$stage" -czf "$out/$1" "$2"
}

hive=$stage/vek_gpu
program_folder "$hive"
install -m 0755 packaging/hiveos/h-config.sh packaging/hiveos/h-run.sh packaging/hiveos/h-stats.sh "$hive/"
sed "s/@VEK_VERSION@/$version/" packaging/hiveos/h-manifest.conf >"$hive/h-manifest.conf"
archive "vek_gpu-$version.tar.gz" vek_gpu

mmp=$stage/vek
program_folder "$mmp"
install -m 0755 packaging/mmpos/mmp-stats.sh packaging/mmpos/vek-run.sh "$mmp/"
sed "s/@VEK_VERSION@/$version/" packaging/mmpos/mmp-external.conf >"$mmp/mmp-external.conf"
archive "vek-mmpos-$version.tar.gz" vek

rm -f "$build"/dist/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
cp "$build"/dist/*.deb "$out/"
ls -1 "$out"
