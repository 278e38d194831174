#!/usr/bin/env bash
# Runs every test: the main build's suite (unit, integration, GUI, end-to-end), the unit and
# integration suite again under AddressSanitizer + UndefinedBehaviorSanitizer, the core, client
# and synchronisation tests under ThreadSanitizer, the fuzzers for a bounded time, the Debian
# package checked with lintian, appstreamcli and desktop-file-validate, that package installed
# into a fresh minimal Debian 12 and a fresh Debian 13 and run there (scripts/install-test.sh, as
# root), and every target built with -DTALVIO_WERROR=ON in a fresh Debian 13, where the tests that
# need no display run too (scripts/debian-build-test.sh, as root), and a computer lab of
# User-Mode Linux kernels sharing one cache over NFS and SMB (tests/lab/lab.sh, as root). The
# torture stage fails or kills a sample of the system calls of whole synchronisations, one per
# run, under AddressSanitizer (tools/torture/torture.py; --all there runs every point).
# Everything runs inside a private session bus with an unlocked gnome-keyring; tests start the
# services they need themselves (devserver, tinyproxy, Xvfb).
# usage: scripts/test.sh BUILD_DIR
#   TALVIO_TEST_STAGES="main asan tsan torture fuzz package install trixie lab" selects stages
#   (all by default);
#   TALVIO_FUZZ_SECONDS sets the time of each fuzzer (60 by default);
#   TALVIO_TORTURE_SEED chooses the torture's sample (a new one each run by default, printed).
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
stages=${TALVIO_TEST_STAGES:-main asan tsan torture fuzz package install trixie lab}
jobs=$(nproc)

export XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
# No display of the caller's leaks into the tests: GUI tests use offscreen or their own Xvfb.
unset DISPLAY WAYLAND_DISPLAY

in_session() { "$root/scripts/with-test-session.sh" "$@"; }
failed=()

for stage in $stages; do
  echo "=================== $stage ==================="
  stage_start=$SECONDS
  case $stage in
    main)
      in_session ctest --test-dir "$build" --output-on-failure --timeout 900 -j"$jobs" \
        || failed+=(main)
      ;;
    asan)
      dir=$root/build-asan
      cmake -S "$root" -B "$dir" -G Ninja -DTALVIO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DTALVIO_WERROR=ON >/dev/null
      cmake --build "$dir" -j"$jobs"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        in_session ctest --test-dir "$dir" --output-on-failure --timeout 900 -j"$jobs" \
        -LE '^(e2e|test_gui)$' || failed+=(asan)
      ;;
    tsan)
      dir=$root/build-tsan
      cmake -S "$root" -B "$dir" -G Ninja -DTALVIO_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DTALVIO_WERROR=ON >/dev/null
      cmake --build "$dir" -j"$jobs" --target test_core test_service test_sync test_app test_integration
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp \
        in_session ctest --test-dir "$dir" --output-on-failure --timeout 900 -j"$jobs" \
        -L '^(test_core|test_service|test_sync|test_app|test_integration)$' || failed+=(tsan)
      ;;
    torture)
      # One point of each kind of fault (a call and an errno, or a kill) per starting state,
      # on the AddressSanitizer build of the asan stage.
      dir=$root/build-asan
      cmake -S "$root" -B "$dir" -G Ninja -DTALVIO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DTALVIO_WERROR=ON >/dev/null
      cmake --build "$dir" -j"$jobs" --target talvio-sync-runner talvio-inject talvio-devserver
      timeout 600 python3 "$root/tools/torture/torture.py" "$dir" --sample 1 --jobs "$jobs" \
        ${TALVIO_TORTURE_SEED:+--seed "$TALVIO_TORTURE_SEED"} || failed+=(torture)
      ;;
    fuzz)
      "$root/scripts/fuzz.sh" "${TALVIO_FUZZ_SECONDS:-60}" || failed+=(fuzz)
      ;;
    package)
      # The build of the package and its checks; the install stage uses that build.
      { deb=$(timeout 1800 "$root/scripts/package.sh" "$root/build-package" -DTALVIO_WERROR=ON | tail -1) &&
          timeout 600 "$root/scripts/check-package.sh" "$deb"; } || failed+=(package)
      ;;
    install)
      # mmdebstrap and chroot need root: sudo as ./run does for apt. The package built on
      # Debian 12 is the one shipped for Debian 12 and 13 alike; one built on Debian 13 needs
      # its libraries' new names (t64), so it is tried there alone.
      as_root=()
      [ "$(id -u)" -eq 0 ] || as_root=(sudo)
      suites="bookworm trixie"
      [ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" != trixie ] || suites=trixie
      if timeout 1800 "$root/scripts/package.sh" "$root/build-package" -DTALVIO_WERROR=ON >/dev/null; then
        for suite in $suites; do
          timeout 1200 "${as_root[@]}" "$root/scripts/install-test.sh" "$root/build-package" "$suite" ||
            failed+=("install($suite)")
        done
      else
        failed+=(install)
      fi
      ;;
    trixie)
      as_root=()
      [ "$(id -u)" -eq 0 ] || as_root=(sudo)
      timeout 3600 "${as_root[@]}" "$root/scripts/debian-build-test.sh" "$root/build-trixie" trixie ||
        failed+=(trixie)
      ;;
    lab)
      # The rows that hold on today's code; docs/LAB.md lists the others and their figures.
      # About 300 s (291 s in a fresh-clone run): the run alone 10 s, the class rows 13-25 s,
      # the power-offs 25-35 s, the server stops 25-37 s (NFS's with its server's grace period
      # waited out).
      LAB_ROWS="nfs3 nfs4 smb3 smb3-sticky nfs3-poweroff nfs4-poweroff smb3-poweroff
                nfs3-server-stop nfs4-server-stop smb3-server-stop"
      as_root=()
      [ "$(id -u)" -eq 0 ] || as_root=(sudo)
      timeout 900 "${as_root[@]}" "$root/tests/lab/lab.sh" "$build" $LAB_ROWS || failed+=(lab)
      ;;
  esac
  echo "=================== $stage: $((SECONDS - stage_start)) s"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "All test stages passed: $stages"
