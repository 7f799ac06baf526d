"""examples/listen.py prints what vellotap-listen prints, from a file and from
a raw stream on standard input."""

import subprocess
import sys

import pytest

from conftest import SOURCE_DIR, run

EXAMPLE = SOURCE_DIR / "examples" / "listen.py"


def example(*argv, stdin=None):
    done = subprocess.run([sys.executable, str(EXAMPLE), *map(str, argv)], input=stdin,
                          capture_output=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout.decode()


@pytest.mark.parametrize("options", [[], ["--tsv"]])
def test_listen_example_prints_what_the_program_prints(keyed, options):
    path, _, _ = keyed
    assert example(*options, path) == run("vellotap-listen", *options, path)


def test_listen_example_decodes_a_live_stream(keyed):
    _, samples, rate = keyed
    assert rate == 8000
    assert example("-", stdin=samples.tobytes()) == run(
        "vellotap-listen", "--raw", rate, 1, 16, "-", stdin=samples.tobytes())
