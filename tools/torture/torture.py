#!/usr/bin/env python3
"""Every fault at every point of a synchronisation.

The headless runner (talvio-sync-runner) synchronises a software directory from the
devserver, under talvio-inject. A first run per starting state counts its system calls across
all threads; then one run per point makes the Nth call of a kind fail with an errno, or kills
the process at that call, or after N bytes from its sockets. After each point the invariants
are checked, then a repair run without injection must end with the listed tree.

usage: torture.py BUILD_DIR [--all | --sample K] [--seed S] [--jobs J] [--states A,B]
                  [--bound SECONDS] [--work DIR] [--verbose]
  --sample K (the default, K = 1): K points at random of each kind of fault (call, errno or
  kill) per state; --all: every point. Prints each violation, then the states admitted by
  name and their counts; exits 1 on any violation.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

# The errnos each call kind is failed with: what the disk or the kernel can give it.
FAILS = {
    "openat": ["EIO", "ENOSPC", "EACCES", "EMFILE"],
    "read": ["EIO", "EINTR"],
    "pread64": ["EIO", "EINTR"],
    "write": ["EIO", "ENOSPC", "EINTR"],
    "pwrite64": ["EIO", "ENOSPC", "EINTR"],
    "writev": ["EIO", "ENOSPC"],
    "fsync": ["EIO", "ENOSPC"],
    "fdatasync": ["EIO", "ENOSPC"],
    "syncfs": ["EIO"],
    "sync_file_range": ["EIO"],
    "rename": ["EIO", "ENOSPC", "EACCES"],
    "renameat": ["EIO", "ENOSPC", "EACCES"],
    "renameat2": ["EIO", "ENOSPC", "EACCES"],
    "unlink": ["EIO", "EACCES"],
    "unlinkat": ["EIO", "EACCES"],
    "rmdir": ["EIO", "EACCES"],
    "mkdir": ["EIO", "ENOSPC", "EACCES"],
    "mkdirat": ["EIO", "ENOSPC", "EACCES"],
    "fchmod": ["EIO", "EPERM"],
    "getdents64": ["EIO", "ENOMEM"],
    "fstat": ["EIO"],
    "newfstatat": ["EIO", "EACCES"],
    "statx": ["EIO", "EACCES"],
    "linkat": ["EIO", "ENOSPC", "EACCES"],
    "fcntl": ["EIO", "EINTR"],
    "flock": ["EINTR", "EIO"],
    "ftruncate": ["EIO", "ENOSPC"],
    "fallocate": ["EIO", "ENOSPC"],
    "poll": ["EINTR"],
    "ppoll": ["EINTR"],
    "recvfrom": ["ECONNRESET", "EINTR"],
    "sendto": ["ECONNRESET", "EINTR"],
    "connect": ["EINTR"],
}
KILLS = [k for k in FAILS if k not in ("poll", "ppoll")]
BYTE_POINTS = 48  # kill points spread over the bytes received, besides the first few bytes

PAYLOAD = {  # path: (size, seed)
    "bin/java": (4096, 1),
    "lib/modules": (4_500_000, 2),  # more than one 4 MiB block: a temporary file
    "lib/a.jar": (60_000, 3),
    "conf/app.properties": (120, 4),
    "lib/deep/x/y.txt": (10, 5),
    "empty.txt": (0, 6),
}


def content(size, seed):
    return random.Random(seed).randbytes(size)


def sha1(data):
    return hashlib.sha1(data).hexdigest()


# The starting states: the software directory's files (None: the listed content), its other
# items, and the shared cache (None: none, "empty", "primed", "poisoned").
OLDER = {
    "files": {"bin/java": b"old java", "lib/modules": content(4_400_000, 9), "lib/a.jar": None,
              "lib/extra.jar": b"unlisted", "old/obsolete.txt": b"unlisted, alone",
              "lib/.talvio-partial-999999999-1": b"a stale temporary file",
              "nest/inner/gone.txt": b"unlisted, two deep"},
    "dirs": ["empty"],
}
STATES = {
    "empty": {"files": {}, "dirs": [], "cache": None},
    "older": dict(OLDER, cache=None),
    "up-to-date": {"files": {p: None for p in PAYLOAD}, "dirs": [], "cache": None},
    "older-empty-cache": dict(OLDER, cache="empty"),
    "older-primed-cache": dict(OLDER, cache="primed"),
    "older-poisoned-cache": dict(OLDER, cache="poisoned"),
}
# A hostile pupil's wrong bytes of the right size under every listed digest.
HOSTILE_UID = 65534

TEMP = re.compile(r"(^|/)\.talvio-partial-\d+-\d+$")
KEPT = re.compile(r"(^|/)\.talvio-resume-[0-9a-f]{40}$")  # a large file's bytes, for the next run
# An entry: its digest, or the digest and the number of a later name (DIGEST.1 to .3), which
# takes the right bytes when a wrong file holds the first.
DIGEST = re.compile(r"^[0-9a-f]{40}(\.[1-3])?$")


def snapshot(root):
    """path relative to root: ("f", sha1, nlink) | ("d",) | ("l", target)"""
    out = {}
    if not os.path.isdir(root):
        return out
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("l", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("d",)
            else:
                with open(full, "rb") as f:
                    out[rel] = ("f", sha1(f.read()), st.st_nlink, st.st_ino)
        dirnames[:] = [d for d in dirnames if not os.path.islink(os.path.join(dirpath, d))]
    return out


class Env:
    def __init__(self, build, work, bound):
        self.build = build
        self.work = work
        self.bound = bound
        self.runner = os.path.join(build, "tests", "talvio-sync-runner")
        self.inject = os.path.join(build, "tools", "talvio-inject")
        self.payload = os.path.join(work, "payload")
        self.listed = {}
        for path, (size, seed) in PAYLOAD.items():
            data = content(size, seed)
            full = os.path.join(self.payload, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
            self.listed[path] = (data, sha1(data))
        self.files = [{"path": p, "size": len(d), "sha1": h} for p, (d, h) in self.listed.items()]
        state = os.path.join(work, "devserver")
        self.server = subprocess.Popen(
            [os.path.join(build, "tools", "talvio-devserver"), "--state-dir", state, "--port", "0",
             "--payload", self.payload], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.server.stdout.readline().decode()
        m = re.match(r"talvio-devserver listening on (https://127\.0\.0\.1:\d+/)", line)
        if not m:
            self.server.kill()
            raise SystemExit("the devserver did not start: " + line)
        self.url = m.group(1)
        self.ca = os.path.join(state, "ca.pem")

    def close(self):
        self.server.send_signal(signal.SIGTERM)
        self.server.wait(30)


class Point:
    """One starting state made on disk, run once under an injection and once to repair."""

    def __init__(self, env, state_name, action):
        self.env = env
        self.state_name = state_name
        self.state = STATES[state_name]
        self.action = action  # [] (count), or the injector's arguments
        self.root = tempfile.mkdtemp(prefix="point-", dir=env.work)
        self.home = os.path.join(self.root, "home")
        self.sw = os.path.join(self.home, ".local", "share", "Talvio")
        self.cache = os.path.join(self.root, "cache") if self.state["cache"] else None
        self.answer = os.path.join(self.root, "answer.json")
        os.makedirs(self.sw)
        os.makedirs(os.path.join(self.root, "outside"))
        with open(os.path.join(self.root, "outside", "keep.txt"), "wb") as f:
            f.write(b"not the updater's")
        with open(self.answer, "w") as f:
            json.dump({"files": env.files}, f)
        for path, data in self.state["files"].items():
            full = os.path.join(self.sw, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(env.listed[path][0] if data is None else data)
        for d in self.state["dirs"]:
            os.makedirs(os.path.join(self.sw, d), exist_ok=True)
        if self.cache:
            os.makedirs(self.cache)
            os.chmod(self.cache, 0o1777)
            if self.state["cache"] == "primed":
                for data, digest in env.listed.values():
                    with open(os.path.join(self.cache, digest), "wb") as f:
                        f.write(data)
            elif self.state["cache"] == "poisoned":
                for data, digest in env.listed.values():
                    name = os.path.join(self.cache, digest)
                    with open(name, "wb") as f:
                        f.write(bytes(b ^ 0x5A for b in data))
                    os.chown(name, HOSTILE_UID, HOSTILE_UID)

    def outside(self):
        snap = snapshot(self.root)
        return {p: v for p, v in snap.items()
                if not (p == "cache" or p.startswith("cache/") or p.startswith("home/.local/share/Talvio")
                        or p == "report" or p.startswith(("out.", "err.")))}

    def run(self, injected, tag):
        cmd = [self.env.runner, self.answer, self.env.url] + ([self.cache] if self.cache else [])
        report = os.path.join(self.root, "report")
        if injected is not None:
            cmd = [self.env.inject, "--from-open", self.answer, "--report", report] + injected + \
                ["--"] + cmd
        env = dict(os.environ, HOME=self.home, SSL_CERT_FILE=self.env.ca)
        env.pop("XDG_DATA_HOME", None)
        env.pop("XDG_CONFIG_HOME", None)
        # LeakSanitizer needs ptrace for itself; every other report stays on.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0:abort_on_error=0"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        out_path = os.path.join(self.root, "out." + tag)
        err_path = os.path.join(self.root, "err." + tag)
        start = time.monotonic()
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            try:
                p = subprocess.run(cmd, stdout=out, stderr=err, env=env, timeout=self.env.bound,
                                   start_new_session=True)
                status = p.returncode
            except subprocess.TimeoutExpired:
                status = None
        took = time.monotonic() - start
        with open(err_path, "rb") as f:
            err_text = f.read().decode("utf-8", "replace")
        what = ""
        if injected is not None and os.path.exists(report):
            with open(report) as f:
                what = f.readline().strip()
        return status, err_text, took, what


class Verdict:
    def __init__(self):
        self.violations = []
        self.admitted = set()
        self.prefix = ""

    def bad(self, text):
        self.violations.append(self.prefix + text)

    def admit(self, name):
        self.admitted.add(name)


def check_run(v, status, err, took, what, bound, repair):
    """The run ended cleanly: success, or a fatal stop with one English line."""
    label = "the repair run" if repair else "the run"
    if status is None:
        v.bad(f"{label} ran longer than {bound} s")
        return None
    if re.search(r"Sanitizer|runtime error:", err):
        v.bad(f"{label}: a sanitizer report: {err.strip()[:400]}")
    killed = status == 128 + signal.SIGKILL and what.startswith("killed")
    if killed:
        return "stopped"
    if status == 0:
        if err:
            v.bad(f"{label} succeeded with a text on standard error: {err.strip()[:300]}")
        return "success"
    if status == 1:
        lines = err.splitlines()
        if len(lines) != 1 or not re.fullmatch(r"[A-Z][\x20-\x7e]*", lines[0] if lines else ""):
            v.bad(f"{label} stopped without one English line on standard error: {err.strip()[:300]!r}")
        if repair:
            v.bad(f"{label} failed: {err.strip()[:300]}")
        return "stopped"
    v.bad(f"{label} ended with status {status}: {err.strip()[:300]}")
    return "stopped"


def check_tree(v, sw, listed, before, after, outcome, what):
    success = outcome == "success"
    # A directory the walk could not read (a refused open) is passed over, its items kept.
    skipped = None
    m = re.match(r"failed (openat|newfstatat|statx|fstat) #\d+ (EACCES|EPERM|ENOENT) (\S+)$", what)
    if m and (m.group(3) + "/").startswith(sw.rstrip("/") + "/"):
        skipped = os.path.relpath(m.group(3), sw)
    listed_dirs = set()
    for p in listed:
        parts = p.split("/")
        for i in range(1, len(parts)):
            listed_dirs.add("/".join(parts[:i]))
    for p, item in sorted(after.items()):
        was = before.get(p)
        if item[0] == "d":
            if p in listed_dirs:
                continue
            only_dirs = all(after[q][0] == "d" for q in after if q.startswith(p + "/"))
            if was:
                held = any(q.startswith(p + "/") for q in before)
                if not success:
                    continue
                if only_dirs and held:
                    v.admit("a directory that only becomes empty in this pass is removed by the next one")
                elif skipped_under(skipped, p):
                    v.admit("a directory the walk could not read keeps its items until a run that can")
                else:
                    v.bad(f"an unlisted directory left after a successful run: {p}")
            elif not success and only_dirs:
                v.admit("a parent directory made for a file the stopped run had not stored yet")
            else:
                v.bad(f"a new directory no listed file needs: {p}")
            continue
        digest = item[1] if item[0] == "f" else None
        if p in listed:
            if digest == listed[p]:
                continue
            if was and was[0] == "f" and was[1] == digest:
                if success:
                    v.bad(f"a listed file still holds its previous content after a successful run: {p}")
                continue
            v.bad(f"a listed file holds neither its previous nor its listed content: {p}")
            continue
        if was == item or (was and was[0] == "f" and item[0] == "f" and was[1] == item[1]):
            if success and not skipped_under(skipped, p):
                v.bad(f"an unlisted item left after a successful run: {p}")
            elif success:
                v.admit("a directory the walk could not read keeps its items until a run that can")
            continue
        if TEMP.search(p) and not success:
            v.admit("a temporary file of the stopped run is deleted by the next run's clean phase")
            continue
        if KEPT.search(p) and not success:
            v.admit("what a stopped run kept of a large file, for the next run to go on from")
            continue
        v.bad(f"an item neither listed nor there before: {p}")
    for p in listed:
        if p not in after:
            if success:
                v.bad(f"a listed file missing after a successful run: {p}")
            elif p in before:
                v.bad(f"a listed file lost: {p}")


def skipped_under(skipped, rel):
    """`rel` lies in the directory the walk could not read (relative to the software directory)."""
    return skipped is not None and (skipped == "." or rel == skipped or rel.startswith(skipped + "/")
                                    or skipped.startswith(rel + "/"))


def check_cache(v, before, after, outcome, what):
    success = outcome == "success"
    entries = {p: item for p, item in after.items() if DIGEST.match(p)}
    by_inode = {}
    for p, item in after.items():
        if item[0] == "f":
            by_inode.setdefault(item[3], []).append(p)
    for p, item in sorted(after.items()):
        if DIGEST.match(p):
            if item[0] == "f" and item[1] != p[:40] and before.get(p) == item:
                v.admit("another user's wrong entry stays (the sticky bit): passed over")
                continue
            if item[0] != "f" or item[1] != p[:40]:
                v.bad(f"the cache name {p} holds other bytes than its digest's")
            others = [q for q in by_inode.get(item[3], []) if q != p]
            if others:
                v.bad(f"a second name of the cache entry {p[:12]}…: {', '.join(others)}")
            continue
        if p in entries:
            continue
        if p.startswith(".fill-"):
            if before.get(p, ())[:2] == item[:2]:  # its other names may have gone since
                v.admit("an earlier run's fill stays, unlocked: passed over, aged by tmpfiles.d")
            elif not success:
                v.admit("a fill of the stopped run stays, unlocked: passed over, aged by tmpfiles.d")
            elif re.match(r"failed unlinkat #\d+ \S+ .*" + re.escape(p) + "$", what) and not any(
                    DIGEST.match(q) for q in by_inode.get(item[3], [])):
                v.admit("a fill whose removal failed stays, unlocked: passed over, aged by tmpfiles.d")
            elif not any(DIGEST.match(q) for q in by_inode.get(item[3], [])):
                v.bad(f"a fill left in the cache after a successful run: {p}")
            continue
        v.bad(f"a name in the cache the updater does not make: {p}")


def torture_point(env, state_name, action, keep):
    pt = Point(env, state_name, action)
    v = Verdict()
    try:
        listed = {p: h for p, (_, h) in env.listed.items()}
        outside = pt.outside()
        sw0 = snapshot(pt.sw)
        cache0 = snapshot(pt.cache) if pt.cache else {}
        status, err, took, what = pt.run(action, "injected")
        outcome = check_run(v, status, err, took, what, env.bound, False)
        if outcome:
            sw1 = snapshot(pt.sw)
            cache1 = snapshot(pt.cache) if pt.cache else {}
            check_tree(v, pt.sw, listed, sw0, sw1, outcome, what)
            check_cache(v, cache0, cache1, outcome, what)
            if pt.outside() != outside:
                v.bad("something outside the software directory and the cache changed")
            v.prefix = "after the repair run: "
            status2, err2, took2, _ = pt.run(None, "repair")
            outcome2 = check_run(v, status2, err2, took2, "", env.bound, True)
            if outcome2 == "success":
                check_tree(v, pt.sw, listed, sw1, snapshot(pt.sw), outcome2, "")
                check_cache(v, cache1, snapshot(pt.cache) if pt.cache else {}, outcome2, "")
                if pt.outside() != outside:
                    v.bad("something outside the software directory and the cache changed")
        return state_name, action, what, outcome, v
    finally:
        if not (keep and v.violations):
            shutil.rmtree(pt.root, ignore_errors=True)


def count_calls(env, state_name):
    pt = Point(env, state_name, None)
    try:
        cmd = [env.inject, "--count", "--from-open", pt.answer, "--", env.runner, pt.answer,
               env.url] + ([pt.cache] if pt.cache else [])
        environ = dict(os.environ, HOME=pt.home, SSL_CERT_FILE=env.ca)
        environ["ASAN_OPTIONS"] = environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        p = subprocess.run(cmd, capture_output=True, env=environ, timeout=env.bound)
        if p.returncode != 0:
            raise SystemExit(f"the count run of {state_name} failed: {p.stderr.decode()}")
        counts = {}
        for line in p.stdout.decode().splitlines():
            m = re.fullmatch(r"(\S+) (\d+)", line)
            if m:
                counts[m.group(1)] = int(m.group(2))
        return counts
    finally:
        shutil.rmtree(pt.root, ignore_errors=True)


def points_of(counts, sample, rng):
    """Every point, grouped by its kind of fault."""
    groups = {}
    for name, errnos in FAILS.items():
        n = counts.get(name, 0)
        for e in errnos:
            groups[f"{name}:{e}"] = [["--fail", f"{name}:{k}:{e}"] for k in range(1, n + 1)]
        if name in KILLS:
            groups[f"{name}:kill"] = [["--kill", f"{name}:{k}"] for k in range(1, n + 1)]
    total = counts.get("socket-bytes", 0)
    marks = sorted({1, 2, 16, 100, 1000} | {total * k // BYTE_POINTS for k in range(1, BYTE_POINTS)})
    groups["socket:kill"] = [["--kill-after-bytes", str(b)] for b in marks if 0 < b < total]
    points = []
    for key in sorted(groups):
        group = [g for g in groups[key]]
        if sample is not None and len(group) > sample:
            group = rng.sample(group, sample)
        points.extend(group)
    return points


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--all", action="store_true")
    ap.add_argument("--sample", type=int, default=1)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    # Another user's files need root to be made.
    ap.add_argument("--states", default=",".join(
        s for s in STATES if os.geteuid() == 0 or STATES[s]["cache"] != "poisoned"))
    ap.add_argument("--bound", type=int, default=60)
    ap.add_argument("--work", default=None)
    ap.add_argument("--keep", action="store_true", help="keep the directories of violating points")
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    work = a.work or tempfile.mkdtemp(prefix="talvio-torture-")
    os.makedirs(work, exist_ok=True)
    build = os.path.abspath(a.build)
    env = Env(build, work, a.bound)
    started = time.monotonic()
    admitted = {}
    violations = []
    runs = 0
    try:
        jobs = []
        for state in a.states.split(","):
            counts = count_calls(env, state)
            pts = points_of(counts, None if a.all else a.sample, rng)
            print(f"{state}: {sum(v for k, v in counts.items() if k in FAILS)} calls, "
                  f"{counts.get('socket-bytes', 0)} bytes from sockets, {len(pts)} points",
                  flush=True)
            jobs.extend((state, p) for p in pts)
        print(f"{len(jobs)} points, seed {seed}, {a.jobs} at a time", flush=True)
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            futures = [pool.submit(torture_point, env, s, p, a.keep) for s, p in jobs]
            for f in concurrent.futures.as_completed(futures):
                state, action, what, outcome, v = f.result()
                runs += 1
                for name in v.admitted:
                    admitted[name] = admitted.get(name, 0) + 1
                point = f"{state} {' '.join(action)} ({what or 'not reached'}; {outcome})"
                for text in v.violations:
                    violations.append(f"VIOLATION {point}: {text}")
                    print(violations[-1], flush=True)
                if a.verbose:
                    print(f"point {point}", flush=True)
                elif runs % 1000 == 0:
                    print(f"{runs} points done, {time.monotonic() - started:.0f} s", flush=True)
    finally:
        env.close()
        if not a.work and not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{runs} points in {time.monotonic() - started:.0f} s, seed {seed}")
    print("admitted states:")
    for name, n in sorted(admitted.items()):
        print(f"  {n:6d}  {name}")
    if violations:
        print(f"{len(violations)} violations")
        sys.exit(1)
    print("no violation")


if __name__ == "__main__":
    main()
