"""run_examples.py must fail whenever an example does not do what its
block says, and pass examples that do."""

import os
import subprocess
import sys
import textwrap

import pytest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_examples.py")
FENCE = "```"

C_HELLO = ("c run", '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n')
CASES = [
    # (name, markdown blocks as (info, body) or prose strings, passes)
    ("c program and its output", [C_HELLO, ("text output", "hello\n")], True),
    ("c program printing something else", [C_HELLO, ("text output", "hello!\n")], False),
    ("c program exiting non-zero", [("c run", "int main(void) { return 3; }\n")], False),
    ("c program that does not compile", [("c run", "int main(void) { return x; }\n")], False),
    ("c warning is an error", [("c run", "int main(void) { int unused; return 0; }\n")], False),
    ("c program calling the library",
     [("c run", "#include <flowtrace.h>\nint main(void) {\n"
                "  explicit_euler(0,0,0,0,0,0,0,0,0,0,0, 1.0, 2, 2, 0, 1);\n  return 0;\n}\n")],
     True),
    ("cpp unit only compiled", [("cpp compile", "#include <vector>\nint f() { return 1; }\n")],
     True),
    ("python script and its output",
     [("python run", "print(6 * 7)\n"), "Prose between.", ("text output", "42\n")], True),
    ("python script printing something else",
     [("python run", "print(6 * 7)\n"), ("text output", "41\n")], False),
    ("python script raising", [("python run", "raise SystemExit(2)\n")], False),
    ("sessions share names", [("pycon", ">>> a = 2\n"), ("pycon", ">>> a + 1\n3\n")], True),
    ("session with a wrong result", [("pycon", ">>> 1 + 1\n3\n")], False),
    ("unmarked c example", [("c", "int main(void) { return 0; }\n")], False),
    ("unmarked python example", [("python", "print(1)\n")], False),
    ("output block after no run block", [("text output", "1\n")], False),
    ("shell blocks are not examples", [("sh", "exit 1\n")], True),
]

# The build's compilers, flags and folders (CTest passes them; a sanitizer
# build's libraries need its own flags).
BUILD_ARGUMENTS = [
    f"--{option}={os.environ[variable]}"
    for option, variable in [("cc", "DOCS_CC"), ("cxx", "DOCS_CXX"), ("cflags", "DOCS_CFLAGS"),
                             ("ldflags", "DOCS_LDFLAGS"), ("include", "DOCS_INCLUDE"),
                             ("libdir", "DOCS_LIBDIR")]
    if os.environ.get(variable)
]


def markdown(parts):
    text = ["# fixture\n"]
    for part in parts:
        if isinstance(part, str):
            text.append(part + "\n")
        else:
            info, body = part
            text.append(f"{FENCE}{info}\n{body}{FENCE}\n")
    return "\n".join(text)


@pytest.mark.parametrize("name, parts, passes", CASES, ids=[c[0] for c in CASES])
def test_runner_verdict(tmp_path, name, parts, passes):
    document = tmp_path / "doc.md"
    document.write_text(markdown(parts))
    done = subprocess.run([sys.executable, RUNNER, *BUILD_ARGUMENTS, str(document)],
                          capture_output=True, text=True)
    assert (done.returncode == 0) == passes, done.stdout + done.stderr
