# Shared by the fake NVIDIA tools (sourced): fake_record appends one line per call to
# $VEK_FAKE_TOOLS_LOG: the tool's name (with $FAKE_TAG after it), then each argument as
# " LENGTH:TEXT", so arguments with spaces or quotes stay unambiguous. The parent process's name
# goes to $VEK_FAKE_TOOLS_LOG.parents, one line per call: the miner itself, never a shell.
fake_record() {
  [ -n "${VEK_FAKE_TOOLS_LOG:-}" ] || return 0
  line="$(basename "$0")${FAKE_TAG:-}"
  for arg in "$@"; do line="$line ${#arg}:$arg"; done
  printf '%s\n' "$line" >>"$VEK_FAKE_TOOLS_LOG"
  cat "/proc/$PPID/comm" >>"$VEK_FAKE_TOOLS_LOG.parents" 2>/dev/null || echo "?" >>"$VEK_FAKE_TOOLS_LOG.parents"
}

# "VEK_FAKE_TOOLS_MISSING=X nvtool": those tools behave as a shell does for a command it cannot find.
fake_missing() {
  for missing in ${VEK_FAKE_TOOLS_MISSING:-}; do
    if [ "$missing" = "$(basename "$0")" ]; then
      echo "sh: 1: $missing: not found" >&2
      exit 127
    fi
  done
}
