"""The Python guide's examples for captures (docs/python.md), run as printed
there: each block as a script of its own, in a folder of its own."""

import os
import pathlib
import re
import subprocess
import sys

import tarn

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"


def examples():
    section = GUIDE.read_text().split("\n## Captures: ")[1].split("\n## ")[0]
    return re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)


def run(code, folder):
    script = folder / "example.py"
    script.write_text(code)
    # The package these tests import, wherever it lies.
    package_root = str(pathlib.Path(tarn.__file__).resolve().parents[1])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, str(script)], cwd=folder, env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_capture_example_runs(tmp_path):
    blocks = examples()
    assert len(blocks) == 2
    printed = run(blocks[0], tmp_path)
    assert "slowest: gemm_f32_accumulate" in printed
    assert "regression" in printed  # the slowed GEMMs
    assert "kind=compute:1/2: " in printed and "(the model fits: True)" in printed
    assert "attention projection GEMM" in printed  # the medians side by side, in SQL
    assert (tmp_path / "wait-share.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_pod_example_runs(tmp_path):
    printed = run(examples()[1], tmp_path)
    for n in range(4):
        assert f"pod/card{n}/capture.jsonl" in printed
