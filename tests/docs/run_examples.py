"""Runs the examples of Markdown files, so that the documentation cannot
drift from the code.

A fenced code block is an example when its info string marks it:

    ```c run          a complete C program: compiled, linked against both
    ```cpp run        libraries, run; it must exit 0
    ```python run     a complete Python script: run in an empty directory
    ```c compile      a C or C++ translation unit that is only compiled
    ```cpp compile
    ```pycon          an interactive session, checked with doctest; the
                      sessions of one file share one namespace, in order

A `run` block directly followed (prose in between is fine) by a block
marked ```text output gives the exact standard output the program must
print. A c, cpp or python block without a mark is an error: every example
in the documentation is checked.

The Python examples run with the interpreter that runs this script.
Usage: python3 run_examples.py [--only c,cpp,python] [--cc CC] [--cxx CXX]
           [--cflags FLAGS] [--ldflags FLAGS] [--include DIR] [--libdir DIR]
           FILE.md...
"""

import argparse
import difflib
import doctest
import os
import re
import shlex
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(\s*)```+\s*([\w+-]*)\s*(.*?)\s*$")
LANGUAGES = {"c": "c", "cpp": "cpp", "c++": "cpp", "python": "python",
             "py": "python", "pycon": "pycon"}


class Block:
    def __init__(self, path, line, language, marks, text):
        self.path, self.line = path, line
        self.language, self.marks, self.text = language, marks, text
        self.expected = None  # the output block that follows a run block

    def where(self):
        return f"{self.path}:{self.line}"


def fenced_blocks(path):
    """Every fenced block of the file, with the line of its opening fence."""
    blocks, lines = [], open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, info, rest = opening.groups()
        body, j = [], i + 1
        while j < len(lines) and not re.match(r"^\s*```+\s*$", lines[j]):
            body.append(lines[j][len(indent):] if lines[j].startswith(indent) else lines[j])
            j += 1
        if j == len(lines):
            raise SystemExit(f"{path}:{i + 1}: code block is never closed")
        blocks.append(Block(path, i + 1, info.lower(), rest.split(),
                            "\n".join(body) + "\n"))
        i = j + 1
    return blocks


def examples(path):
    """The marked examples of the file, each run block with its output."""
    found, previous = [], None
    for block in fenced_blocks(path):
        if "output" in block.marks:
            if previous is None or "run" not in previous.marks or previous.expected:
                raise SystemExit(f"{block.where()}: output block follows no run block")
            previous.expected = block.text
            continue
        previous = block
        language = LANGUAGES.get(block.language)
        if language is None:
            continue
        block.language = language
        if language != "pycon" and not {"run", "compile"} & set(block.marks):
            raise SystemExit(f"{block.where()}: {block.language} example marked neither "
                             "'run' nor 'compile'")
        found.append(block)
    return found


def compare_output(block, actual):
    if block.expected is None or actual == block.expected:
        return True
    print(f"{block.where()}: output differs from the output block:")
    sys.stdout.writelines(difflib.unified_diff(
        block.expected.splitlines(True), actual.splitlines(True), "expected", "printed"))
    return False


def run_program(block, command, cwd):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{block.where()}: exited with {done.returncode}\n{done.stdout}{done.stderr}")
        return False
    return compare_output(block, done.stdout)


def check_native(block, options, scratch):
    is_c = block.language == "c"
    source = os.path.join(scratch, "example." + ("c" if is_c else "cpp"))
    with open(source, "w", encoding="utf-8") as out:
        out.write(block.text)
    compiler = options.cc if is_c else options.cxx
    command = [compiler, "-std=c99" if is_c else "-std=c++17", "-Wall", "-Wextra",
               "-Werror", "-ffp-contract=off", *shlex.split(options.cflags),
               "-I", options.include, source]
    if "compile" in block.marks:
        command += ["-c", "-o", os.path.join(scratch, "example.o")]
    else:
        program = os.path.join(scratch, "example")
        command += ["-o", program, *shlex.split(options.ldflags), "-L", options.libdir,
                    f"-Wl,-rpath,{options.libdir}", "-lflowtrace", "-lseedgrow"]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{block.where()}: does not compile:\n{' '.join(command)}\n{done.stderr}")
        return False
    return "compile" in block.marks or run_program(block, [program], scratch)


def check_script(block, scratch):
    script = os.path.join(scratch, "example.py")
    with open(script, "w", encoding="utf-8") as out:
        out.write(block.text)
    return run_program(block, [sys.executable, script], scratch)


def check_sessions(blocks, scratch):
    """The file's pycon blocks, one doctest namespace, in the scratch folder."""
    if not blocks:
        return True
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.REPORT_ONLY_FIRST_FAILURE)
    namespace = {"__name__": "__main__"}
    here = os.getcwd()
    os.chdir(scratch)
    try:
        for block in blocks:
            test = parser.get_doctest(block.text, namespace, block.where(),
                                      block.path, block.line)
            runner.run(test, clear_globs=False)
            namespace = test.globs  # DocTest works on a copy
    finally:
        os.chdir(here)
    return runner.failures == 0


def check_file(path, options):
    chosen = [b for b in examples(path) if b.language.replace("pycon", "python")
              in options.only]
    ok = True
    with tempfile.TemporaryDirectory(prefix="gridkernels-docs-") as scratch:
        for block in chosen:
            if block.language in ("c", "cpp"):
                ok &= check_native(block, options, scratch)
            elif block.language == "python":
                ok &= check_script(block, scratch)
        ok &= check_sessions([b for b in chosen if b.language == "pycon"], scratch)
    print(f"{path}: {len(chosen)} examples {'ok' if ok else 'FAILED'}")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("files", nargs="+")
    parser.add_argument("--only", default="c,cpp,python",
                        help="comma-separated languages to check (c, cpp, python)")
    parser.add_argument("--cc", default="cc")
    parser.add_argument("--cxx", default="c++")
    parser.add_argument("--cflags", default="", help="extra compile flags")
    parser.add_argument("--ldflags", default="", help="extra link flags")
    parser.add_argument("--include", default="include")
    parser.add_argument("--libdir", default="build")
    options = parser.parse_args()
    options.only = set(options.only.split(","))
    options.include = os.path.abspath(options.include)
    options.libdir = os.path.abspath(options.libdir)
    results = [check_file(path, options) for path in options.files]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
