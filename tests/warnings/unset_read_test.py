#!/usr/bin/env python3
"""An unset read in any of the project's sources stops the build of this tree.

Usage: unset_read_test.py BUILD_DIR COMPILER_ID NINJA

Judges every source the tree compiles (its compile_commands.json), so a new source is judged as
soon as the tree builds it:
1. Options: each builds with -Wall -Wextra -Werror and leaves no warning out (-Wno-..., -w) and makes
   none a warning again (-Wno-error...), except where the tree's list of a compiler's false positives
   names that warning for that source (quieted_warnings.txt, written by varnock_gcc12_quiet).
2. Pragmas: no file the tree compiles, its headers included (ninja's record of each object's
   dependencies), quiets or demotes the uninitialized-read checks with a pragma.
3. A real compile, as the tree compiles, with two unset reads appended: of each kind of options the
   source with the fewest headers whole, and every other source with a warning left out with the
   reads alone. Each must stop on each read its compiler can see there: GCC sees a read that may be
   unset only when it optimizes, so its -O0 trees (Debug) are held to the read that is never set, and
   so is a source whose listed entry leaves out -Wmaybe-uninitialized.
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

# Each (name, text): the compile must report an uninitialized read inside the text as an error.
MAYBE = ("a read that may be unset",
         "int varnock_unset_read_maybe(int n) {\n  int x;\n  if (n > 0) x = n;\n  return x;\n}\n")
NEVER = ("a read that is never set",
         "int varnock_unset_read_never(int n) {\n  int x;\n  return x + n;\n}\n")
REQUIRED = ("-Wall", "-Wextra", "-Werror")
# Warning names whose pragma quiets the uninitialized-read checks: theirs, and the groups holding them.
UNSET_READ_GROUPS = ("all", "extra", "most", "everything")
PRAGMA = re.compile(
    r'(?:^[ \t]*#[ \t]*pragma|_Pragma[ \t]*\([ \t]*")[ \t]*(?:GCC|clang)[ \t]+'
    r'(?:diagnostic[ \t]+(?:ignored|warning)[ \t]*\\?"-W([\w=+-]+)|system_header)', re.MULTILINE)
# Comments and the text of literals go (a pragma written there is not compiled); a pragma's own stays.
COMMENT_OR_LITERAL = re.compile(
    r'R"([^(\s]{0,16})\((?:.|\n)*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*(?:.|\n)*?\*/')


SHELL_WORD = re.compile(r'''(?:[^\s\\"']|\\.|"(?:[^"\\]|\\.)*"|'[^']*')+''')
SHELL_PART = re.compile(r'''\\(.)|'([^']*)'|"((?:[^"\\]|\\.)*)"''')


def leaves_a_warning_out(arg):
    return arg == "-w" or arg == "--no-warnings" or arg.startswith("-Wno-")


def quiets_unset_reads(pragma):
    if pragma.group(1) is None:  # system_header: every warning in the rest of the file
        return True
    name = pragma.group(1).split("=")[-1]
    return "uninitialized" in name or name in UNSET_READ_GROUPS


def without_comments(text):
    def blank(m):
        before = text[text.rfind("\n", 0, m.start()) + 1:m.start()]
        if m.group(0)[0] == '"' and re.search(r"^[ \t]*#[ \t]*pragma\b|_Pragma[ \t]*\([ \t]*$", before):
            return m.group(0)
        return re.sub(r"[^\n]", " ", m.group(0))
    return COMMENT_OR_LITERAL.sub(blank, text)


def read_quieted(build_dir):
    path = os.path.join(build_dir, "quieted_warnings.txt")
    allowed = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                option, source = line.rstrip("\n").split("\t")
                allowed.add((option, os.path.realpath(source)))
    return allowed


def headers_of_each_object(build_dir, ninja, roots):
    """{object path: (number of dependencies, [those below roots])}, as ninja recorded them when it
    last built each object."""
    out = subprocess.run([ninja, "-C", build_dir, "-t", "deps"], capture_output=True, text=True,
                         check=True).stdout
    deps, current = {}, None
    for line in out.split("\n"):
        if line.startswith("    ") and current is not None:
            path = line[4:]
            if not path.startswith("/"):
                path = os.path.normpath(os.path.join(build_dir, path))
            current[0] += 1
            if path.startswith(roots):
                current[1].append(path)
        elif line and not line.startswith(" "):
            current = [0, []]
            deps[os.path.normpath(os.path.join(build_dir, line.split(": #deps")[0]))] = current
    return deps


def split_command(command):
    """The words of a POSIX shell command line (shlex.split, at a speed a busy machine notices)."""
    words = []
    for word in SHELL_WORD.findall(command):
        words.append(SHELL_PART.sub(lambda m: m.group(1) if m.group(1) is not None else
                                    m.group(2) if m.group(2) is not None else
                                    re.sub(r'\\([\\"$`])', r"\1", m.group(3)), word))
    return words


def optimizes(args):
    levels = [a for a in args if a.startswith("-O")]
    return bool(levels) and levels[-1] != "-O0"


def main(build_dir, compiler_id, ninja):
    build_dir = os.path.realpath(build_dir)
    source_dir = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    allowed = read_quieted(build_dir)
    faults = []

    # 1. Options, for every compile of every source.
    compiles = []
    for e in entries:
        args = split_command(e["command"])
        source = os.path.realpath(os.path.join(e["directory"], e["file"]))
        obj = os.path.normpath(os.path.join(e["directory"], args[args.index("-o") + 1]))
        compiles.append((source, obj, args, e["directory"]))
        for option in REQUIRED:
            if option not in args:
                faults.append(f"{source}: built without {option}")
        for arg in args:
            if leaves_a_warning_out(arg) and (arg, source) not in allowed:
                faults.append(f"{source}: {arg} leaves a warning out, and no listed false positive names it")

    # 2. Pragmas, in every file the tree compiles that is the project's own (not a system header).
    deps = headers_of_each_object(build_dir, ninja, (source_dir + os.sep, build_dir + os.sep))
    files = set()
    for source, obj, _, _ in compiles:
        files.add(source)
        if obj not in deps:
            faults.append(f"{source}: ninja has no record of the headers it includes (build the tree first)")
        files.update(deps.get(obj, (0, []))[1])
    files = {os.path.realpath(f) for f in files}
    for path in sorted(files):
        if not os.path.exists(path):
            faults.append(f"{path}: compiled by the tree but missing (build the tree first)")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if "pragma" not in text and "_Pragma" not in text:
            continue
        text = without_comments(text)
        for m in PRAGMA.finditer(text):
            if quiets_unset_reads(m):
                line = text.count("\n", 0, m.start()) + 1
                faults.append(f"{path}:{line}: a pragma quiets or demotes the uninitialized-read check: {m.group(0)}")

    # 3. A real compile. Sources alike in every option but their include folders, definitions and
    # listed warnings compile the reads alike: of each kind, the source with the fewest headers is
    # compiled whole (one with nothing left out where the kind has one); every other source with a
    # warning left out compiles the reads alone with its own command line (its text is judged by the
    # pragma scan). The test's time stays that of a few small sources.
    def kind(args):
        out, skip = [], False
        for a in args[1:]:
            if skip:
                skip = False
            elif a in ("-o", "-c", "-I", "-isystem", "-iquote", "-D", "-U"):
                skip = True
            elif not a.startswith(("-I", "-D", "-U")) and not leaves_a_warning_out(a):
                out.append(a)
        return tuple(out)

    def listed(c):
        return any(leaves_a_warning_out(a) for a in c[2])

    def includes_nothing(c):
        with open(c[0], encoding="utf-8", errors="replace") as f:
            return "#include" not in f.read()

    own = [c for c in compiles if c[0].startswith(source_dir + os.sep) and not c[0].startswith(build_dir + os.sep)]
    kinds = {}
    # A source that includes nothing (the file that keeps a library from being empty) only if nothing else.
    for c in sorted(own, key=lambda c: (listed(c), includes_nothing(c), c[1] not in deps,
                                        deps.get(c[1], (0, []))[0], c[0])):
        kinds.setdefault(kind(c[2]), c)
    whole = list(kinds.values())
    sample = [(c, True) for c in whole] + [(c, False) for c in own if c not in whole and listed(c)]

    def compile_one(numbered, folder):
        number, ((source, obj, args, directory), with_source) = numbered
        reads = [NEVER]
        if (optimizes(args) or compiler_id != "GNU") and "-Wno-maybe-uninitialized" not in args:
            reads.append(MAYBE)
        text = f'#include "{source}"\n' if with_source else ""
        ranges = []
        for name, body in reads:
            first = text.count("\n") + 1
            text += body
            ranges.append((name, first, text.count("\n")))
        wrapper = os.path.join(folder, f"{number}-{os.path.basename(source)}")
        with open(wrapper, "w", encoding="utf-8") as out:
            out.write(text)
        args = list(args)
        args[args.index("-o") + 1] = wrapper + ".o"
        args[args.index("-c") + 1] = wrapper
        run = subprocess.run(args, cwd=directory, capture_output=True, text=True)
        lines = [int(m.group(1)) for m in re.finditer(
            re.escape(wrapper) + r":(\d+):\d+: error: [^\n]*uninitialized", run.stderr)]
        missed = [name for name, first, last in ranges if not any(first <= n <= last for n in lines)]
        how = "whole" if with_source else "its options"
        return f"{source} ({how})", [name for name, _ in reads], missed, run.stderr[-1500:]

    with tempfile.TemporaryDirectory() as folder:
        with concurrent.futures.ThreadPoolExecutor(max(1, min(len(sample), os.cpu_count() or 2))) as pool:
            for source, reads, missed, err in pool.map(lambda i: compile_one(i, folder),
                                                      enumerate(sample)):
                if missed:
                    faults.append(f"{source}: the build went on past {' and '.join(missed)}\n{err}")
                else:
                    print(f"stopped on {' and '.join(reads)}: {source}")

    print(f"judged the options of {len(compiles)} compiles, {len(files)} files for pragmas, "
          f"and compiled unset reads with {len(sample)} sources' options, {len(whole)} of them whole")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
