#!/usr/bin/env python3
"""An unset read added to the project's sources stops the build.

Compiles sources of this build tree exactly as the tree does (compile_commands.json), each with a
function that reads a variable that may be unset appended, and fails unless every compile fails on
that line. Taken: one source of every target, and every source built with a warning left out (a
compiler's false positive quieted there must not hide an unset read as well). A source whose own
options leave out the uninitialized-read check is named and passed over.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile

FIXTURE = "\nint varnock_unset_read_fixture(int n) {\n  int x;\n  if (n > 0) x = n;\n  return x;\n}\n"
QUIET = ("-Wno-maybe-uninitialized", "-Wno-uninitialized", "-Wno-sometimes-uninitialized")


def main(commands_file):
    with open(commands_file, encoding="utf-8") as f:
        entries = json.load(f)
    build_dir = os.path.dirname(os.path.abspath(commands_file))
    own = [e for e in entries if not os.path.abspath(e["file"]).startswith(build_dir + os.sep)
           and not e["file"].endswith("/cmake/empty.cpp")]
    chosen, targets = [], set()
    for e in own:
        args = shlex.split(e["command"])
        target = os.path.dirname(args[args.index("-o") + 1])
        if target not in targets or any(a.startswith("-Wno-") for a in args):
            targets.add(target)
            chosen.append((e, args))
    skipped = [e["file"] for e, args in chosen if any(q in args for q in QUIET)]
    chosen = [(e, args) for e, args in chosen if e["file"] not in skipped]
    if not chosen:
        print("every source of the tree leaves the uninitialized-read check out")
        return 1
    if not all("-Werror" in args for _, args in chosen):
        print("the tree does not build with warnings as errors")
        return 1

    def compile_one(numbered, folder):
        number, (e, args) = numbered
        source = os.path.join(folder, f"{number}-{os.path.basename(e['file'])}")
        with open(e["file"], encoding="utf-8") as f, open(source, "w", encoding="utf-8") as out:
            out.write(f.read() + FIXTURE)
        # The copy keeps the original's folder first on the include path, for its quoted includes.
        args = list(args)
        args[args.index("-o") + 1] = source + ".o"
        args[args.index("-c") + 1] = source
        args[1:1] = ["-iquote", os.path.dirname(e["file"])]
        run = subprocess.run(args, cwd=e["directory"], capture_output=True, text=True)
        stopped = run.returncode != 0 and "uninitialized" in run.stderr and "varnock_unset_read_fixture" in run.stderr
        return e["file"], stopped, run.stderr[-600:]

    failures = []
    with tempfile.TemporaryDirectory() as folder:
        workers = max(1, (os.cpu_count() or 2) // 2)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            for file, stopped, err in pool.map(lambda i: compile_one(i, folder), enumerate(chosen)):
                if not stopped:
                    failures.append(file)
                    print(f"not stopped: {file}\n{err}")
    for file in skipped:
        print(f"passed over (its options leave the check out): {file}")
    print(f"an unset read stopped {len(chosen) - len(failures)} of {len(chosen)} sources")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
