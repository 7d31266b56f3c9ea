#!/usr/bin/env python3
"""Breaks each guarded line of scripts/mutations.txt in turn and runs the tests that must
then fail: a mutation that leaves one of them passing survived, and that test guards nothing.

    python3 scripts/mutation-check.py [--only REGEX] [--jobs N] [--dir DIR]

Run on demand (not by the test command). It works in a folder of its own (default
build-mutation/): a copy of the checkout in DIR/src (refreshed at each run; the checkout is
never changed) and its build in DIR/src/build, configured as the test command's sanitizer
build, so that ccache serves what did not change. First the listed tests run on the copy as
it is (all must pass); then, for each case, its edits are made in the copy, the programs of
its tests rebuilt, its tests run, and the copy's file put back. The last line counts the
mutations killed and survived; the status is 0 only when every one was killed.

--only REGEX  the cases whose "mutation:" text matches
--jobs N      build and test jobs (default 4)
--dir DIR     the folder of its own (default build-mutation in the checkout)
"""
import argparse
import filecmp
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = os.path.join(ROOT, "scripts", "mutations.txt")
# Top-level entries of the checkout that are not copied: build folders and the repository.
SKIPPED = re.compile(r"^(build.*|\.git|\.cache)$")


class ListError(Exception):
    pass


def read_cases(path):
    """The cases of the list, each {"mutation", "file", "edits": [(find, replace)], "tests"}."""
    cases, case = [], None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines + [""], 1):
        if line.startswith("#"):
            continue
        if not line.strip():
            if case:
                cases.append(case)
            case = None
            continue
        key, sep, value = line.partition(":")
        if not sep:
            raise ListError(f"{path}:{number}: not a 'key: value' line: {line}")
        value = value[1:] if value.startswith(" ") else value
        if key == "mutation":
            case = {"mutation": value, "file": None, "edits": [], "tests": [], "line": number}
            continue
        if case is None:
            raise ListError(f"{path}:{number}: '{key}' before 'mutation:'")
        if key == "file":
            case["file"] = value
        elif key == "find":
            case["edits"].append([value, None])
        elif key == "replace":
            if not case["edits"] or case["edits"][-1][1] is not None:
                raise ListError(f"{path}:{number}: 'replace' without its 'find'")
            case["edits"][-1][1] = value
        elif key == "test":
            case["tests"].append(value)
        else:
            raise ListError(f"{path}:{number}: unknown key '{key}'")
    for c in cases:
        where = f"{path}:{c['line']} ({c['mutation']})"
        if not c["file"] or not c["edits"] or not c["tests"]:
            raise ListError(f"{where}: a case needs a file, an edit and a test")
        if any(r is None for _, r in c["edits"]):
            raise ListError(f"{where}: a 'find' without its 'replace'")
    return cases


def sync_copy(src, dst):
    """Makes dst a copy of src (build folders and .git left out); files that did not change
    are left as they are, so that the build does not redo them."""
    os.makedirs(dst, exist_ok=True)
    for here, dirs, files in os.walk(src):
        rel = os.path.relpath(here, src)
        if rel == ".":
            dirs[:] = [d for d in dirs if not SKIPPED.match(d)]
            files = [f for f in files if not SKIPPED.match(f)]
        target = os.path.join(dst, rel)
        os.makedirs(target, exist_ok=True)
        for name in files:
            a, b = os.path.join(here, name), os.path.join(target, name)
            if os.path.islink(a):
                if not os.path.islink(b) or os.readlink(a) != os.readlink(b):
                    if os.path.lexists(b):
                        os.remove(b)
                    os.symlink(os.readlink(a), b)
            elif not os.path.isfile(b) or os.path.islink(b) or not filecmp.cmp(a, b, shallow=False):
                if os.path.lexists(b):
                    os.remove(b)
                shutil.copy(a, b)  # a new time: the build sees the change
        # What the checkout no longer has goes from the copy.
        for name in os.listdir(target):
            if rel == "." and SKIPPED.match(name):
                continue
            if not os.path.lexists(os.path.join(here, name)):
                gone = os.path.join(target, name)
                if os.path.isdir(gone) and not os.path.islink(gone):
                    shutil.rmtree(gone)
                else:
                    os.remove(gone)


def run(cmd, cwd, log=None, check=True):
    out = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write("$ " + " ".join(cmd) + "\n" + out.stdout)
    if check and out.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed (exit {out.returncode}):\n" + out.stdout[-3000:])
    return out


def tests_of(build, patterns):
    """The CTest tests each pattern names (pattern: [(number, name)]), and the build targets
    of their programs."""
    listing = json.loads(run(["ctest", "--show-only=json-v1"], build).stdout)
    named, targets = {}, set()
    for number, test in enumerate(listing.get("tests", []), 1):
        name, command = test["name"], test.get("command") or []
        for p in patterns:
            if re.search(p, name):
                named.setdefault(p, []).append((number, name))
                if command and os.path.dirname(os.path.abspath(command[0])).startswith(os.path.abspath(build)):
                    targets.add(os.path.basename(command[0]))
    missing = [p for p in patterns if p not in named]
    return named, sorted(targets), missing


def failed_tests(build, tests, jobs, log):
    """Runs exactly `tests` ([(number, name)]); answers the names of those that did not pass."""
    numbers = ",".join(str(n) for n, _ in tests)
    names = [name for _, name in tests]
    with tempfile.NamedTemporaryFile(suffix=".xml", delete=False) as f:
        junit = f.name
    try:
        run(["ctest", "-I", f"0,0,0,{numbers}", "-j", str(jobs), "--timeout", "900", "--output-junit", junit], build,
            log, check=False)
        root = ET.parse(junit).getroot()
        ran, failed = set(), []
        for case in root.iter("testcase"):
            name = case.get("name")
            ran.add(name)
            if case.get("status") != "run" or case.find("failure") is not None or case.find("error") is not None:
                failed.append(name)
        failed += [n for n in names if n not in ran]
        return sorted(set(failed))
    finally:
        os.remove(junit)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", default="")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--dir", default=os.path.join(ROOT, "build-mutation"))
    args = parser.parse_args()

    try:
        cases = [c for c in read_cases(LIST) if re.search(args.only, c["mutation"])]
    except ListError as e:
        print(f"mutation-check: {e}")
        return 2
    if not cases:
        print("mutation-check: no case matches --only")
        return 2
    work = os.path.abspath(args.dir)
    src, build = os.path.join(work, "src"), os.path.join(work, "src", "build")
    log = os.path.join(work, "mutation-check.log")
    os.makedirs(work, exist_ok=True)
    open(log, "w").close()

    # Every find text is checked against the checkout before anything is built.
    problems = []
    for c in cases:
        path = os.path.join(ROOT, c["file"])
        if not os.path.isfile(path):
            problems.append(f"{c['mutation']}: no file {c['file']}")
            continue
        text = open(path, encoding="utf-8").read()
        for find, _ in c["edits"]:
            n = text.count(find)
            if n != 1:
                problems.append(f"{c['mutation']}: {c['file']} holds {n} times: {find}")
    if problems:
        print("mutation-check: the list does not match the code (update scripts/mutations.txt):")
        for p in problems:
            print("  " + p)
        return 2

    print(f"mutation-check: copying the checkout to {src} and building it in {build} (log: {log})", flush=True)
    sync_copy(ROOT, src)
    launcher = []
    if shutil.which("ccache"):
        launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    try:
        run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DMIRVANE_SANITIZE=ON", "-DMIRVANE_TESTS=ON",
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG",
             "-DMIRVANE_TEST_OPTIONS=-O0"] + launcher, work, log)
        run(["cmake", "--build", build, "-j", str(args.jobs)], work, log)
        run(["cmake", "--install", build, "--prefix", os.path.join(build, "stage")], work, log)
    except RuntimeError as e:
        print(f"mutation-check: the copy does not build:\n{e}")
        return 2

    env_note = "" if os.environ.get("ASAN_OPTIONS") else " (ASAN_OPTIONS as scripts/sanitizer-options.sh sets them)"
    if not os.environ.get("ASAN_OPTIONS"):
        opts = run(["bash", "-c", "source scripts/sanitizer-options.sh && echo \"$ASAN_OPTIONS\" && "
                                  "echo \"$UBSAN_OPTIONS\""], ROOT).stdout.split("\n")
        os.environ["ASAN_OPTIONS"], os.environ["UBSAN_OPTIONS"] = opts[0], opts[1]

    # The tests as the copy stands: each must pass, or a failure after a mutation says nothing.
    all_patterns = sorted({p for c in cases for p in c["tests"]})
    named, _, missing = tests_of(build, all_patterns)
    if missing:
        print("mutation-check: no test has these names (update scripts/mutations.txt):")
        for p in missing:
            print("  " + p)
        return 2
    every = sorted({t for tests in named.values() for t in tests})
    print(f"mutation-check: the {len(every)} listed tests on the unchanged copy{env_note}", flush=True)
    failing = failed_tests(build, every, args.jobs, log)
    if failing:
        print("mutation-check: these tests fail without any mutation; mend them first:")
        for n in failing:
            print("  " + n)
        return 2

    killed, survived, broken = 0, [], []
    for c in cases:
        path = os.path.join(src, c["file"])
        original = open(path, encoding="utf-8").read()
        mutated = original
        for find, replace in c["edits"]:
            mutated = mutated.replace(find, replace, 1)
        named, targets, _ = tests_of(build, c["tests"])
        tests = sorted({t for ts in named.values() for t in ts})
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(mutated)
            try:
                if targets:
                    run(["cmake", "--build", build, "-j", str(args.jobs), "--target"] + targets, work, log)
                    run(["cmake", "--install", build, "--prefix", os.path.join(build, "stage")], work, log)
            except RuntimeError:
                broken.append(c["mutation"])
                print(f"BROKEN    {c['mutation']}: the mutated copy does not build (see {log})", flush=True)
                continue
            failed = failed_tests(build, tests, args.jobs, log)
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)  # a new time: the next build makes it again
        passed = [name for _, name in tests if name not in failed]
        if passed:
            survived.append(c["mutation"])
            print(f"SURVIVED  {c['mutation']}: these tests still pass: {', '.join(passed)}", flush=True)
        else:
            killed += 1
            print(f"killed    {c['mutation']} ({len(failed)} test{'s' if len(failed) > 1 else ''} failed)",
                  flush=True)
    # The copy built again as it is, for the next run and for whoever looks at it.
    run(["cmake", "--build", build, "-j", str(args.jobs)], work, log, check=False)
    print(f"mutation-check: {killed} killed, {len(survived)} survived, {len(broken)} did not build,"
          f" of {len(cases)} mutations")
    return 0 if not survived and not broken else 1


if __name__ == "__main__":
    sys.exit(main())
