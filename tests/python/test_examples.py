"""The examples a user copies first run as written: the Python blocks of the README and
examples/quickstart.py, each in a fresh interpreter, print what their comments say and never an
edge to a node that is not there."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def readme_python_blocks():
    return re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(), re.M | re.S)


def run(code, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=cwd,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_readme_python_example_prints_what_its_comments_show(tmp_path):
    blocks = readme_python_blocks()
    assert blocks
    out = run("\n".join(blocks), tmp_path)
    # Every "# <text>" comment after a print shows the text that print writes.
    promised = [m.group(1) for m in re.finditer(r"print\(.*\)\s+# (\S.*?)(?: \(|$)", "\n".join(blocks), re.M)]
    for text in promised:
        assert text in out, f"README promises {text!r}; printed:\n{out}"
    assert "to=None" not in out
    assert 'to=Some("people/bob")' in out


def test_quickstart_runs(tmp_path):
    out = run((ROOT / "examples" / "quickstart.py").read_text(), tmp_path)
    assert "to=None" not in out
    assert 'match: {"b.name":"Bob","c.name":"Lima"}' in out
    assert out.rstrip().splitlines()[-1].startswith("schema: CREATE TABLE people")


if __name__ == "__main__":
    pytest.main([__file__, "-q"])
