#!/usr/bin/env bash
# Builds zul and runs every test: release build (integration tests included), then the
# sanitizer build, the packaging check and the fuzz targets. Run as root (or with sudo) on a
# fresh Debian machine, it first installs what is missing. It builds as the checkout's owner
# and runs the tests as root (piuparts and the upgrade check among them), giving the owner
# back whatever the tests made.
set -euo pipefail
cd "$(dirname "$0")"
. packaging/machine.sh

zul_prepare_machine packaging/build-packages packaging/test-packages testbed/packages \
  packaging/packages

# The checks of the tree first (formatting, clang-tidy, the scripts): a minute, before the
# builds' several.
zul_as_owner tests/lint

trap 'zul_hand_back build' EXIT
# The integration tests need root (namespaces, accounts); the builds do not.
for preset in release sanitize; do
  zul_as_owner cmake --preset "$preset"
  zul_as_owner cmake --build --preset "$preset"
  ctest --preset "$preset"
done
# Exit status 77: the check cannot run on this machine and says why; the others still run.
skippable() {
  local status=0
  "$@" || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit "$status"
}
# The packaging check builds as the owner itself, and keeps root for piuparts and the upgrade.
skippable packaging/check
skippable zul_as_owner fuzz/run
