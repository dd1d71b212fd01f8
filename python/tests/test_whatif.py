"""What would help most and what a change would do: Capture.opportunities()
against the files tarn report writes, and Capture.whatif() against tarn
whatif's document and a run measured after the change."""

import hashlib
import io
import json
import os
import pathlib
import subprocess

import numpy as np
import pandas as pd
import pytest

import tarn

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"
GEMM = "gemm_f32_accumulate"

# Each table of a result, and the table of tarn-report that declares it.
DECLARED = {
    "opportunities": "opportunities",
    "opportunity_tiles": "opportunity_tiles",
    "tiles": "whatif_tiles",
    "syncs": "whatif_syncs",
    "critical_path": "whatif_critical_path",
    "against_tiles": "whatif_against_tiles",
    "against_syncs": "whatif_against_syncs",
}


def golden_digest(folder, name):
    for line in (DATA / folder / "reports.sha256").read_text().splitlines():
        _, file, digest = line.split()
        if file == name:
            return digest
    raise KeyError(name)


def assert_frame_holds_csv(frame, text):
    """Integers and texts exactly, fractions to the digits the file gives."""
    csv = pd.read_csv(io.StringIO(text), dtype=str, keep_default_na=False)
    assert list(frame.columns) == list(csv.columns)
    assert len(frame) == len(csv)
    for column in frame.columns:
        for mine, written in zip(frame[column], csv[column]):
            if mine is None or (not isinstance(mine, str) and pd.isna(mine)):
                assert written == "", column
            elif isinstance(mine, (float, np.floating)):
                digits = len(written.partition(".")[2])
                assert abs(mine - float(written)) <= 0.5 * 10.0**-digits * (1 + 1e-9), (column, mine, written)
            else:
                assert str(mine) == written, column


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    return tarn.read_capture(tarn.demo(tmp_path_factory.mktemp("run") / "run", tiles=32, layers=6, imbalance=4))


@pytest.mark.parametrize("folder", ["small", "values", "misnumbered"])
def test_opportunities_equal_tarn_reports_files(folder):
    capture = tarn.read_capture(DATA / folder / "capture.jsonl")
    texts = tarn._capture.opportunity_csvs(capture._loaded)
    for name, text, frame in (("opportunities.csv", texts[0], capture.opportunities()),
                              ("opportunity-tiles.csv", texts[1], capture.opportunity_tiles())):
        assert hashlib.sha256(text.encode()).hexdigest() == golden_digest(folder, name), name
        assert_frame_holds_csv(frame, text)


def test_every_table_has_its_declared_columns_and_dtypes(run):
    schemas = tarn._capture.schemas()
    result = run.whatif(f"{GEMM}:1/2", against=run)
    frames = {"opportunities": run.opportunities(), "opportunity_tiles": run.opportunity_tiles(), **vars(result)}
    for field, table in DECLARED.items():
        assert [(name, str(dtype)) for name, dtype in frames[field].dtypes.items()] == [
            (name, dtype) for name, dtype, _ in schemas[table]], table


def test_whatif_holds_what_tarn_whatif_writes(run, tmp_path):
    result = run.whatif([f"{GEMM}:1/2", "kind=exchange:0.9"])
    assert result.changes == [f"{GEMM}:1/2", "kind=exchange:0.9"]
    assert result.fits and result.residual_run_cycles == 0 and result.syncs_with_residual == 0
    assert result.replayed_run_cycles == result.measured_run_cycles == result.tiles["measured_span_cycles"].max()
    assert result.predicted_run_cycles == result.tiles["predicted_span_cycles"].max()
    assert result.saving_cycles == result.replayed_run_cycles - result.predicted_run_cycles > 0
    assert result.gating_changes == result.syncs["gating_changed"].sum()
    assert result.path_length_cycles == result.critical_path["path_cycles"].sum()
    assert result.against_tiles is None and result.new_run_cycles is None
    command = os.environ.get("TARN_COMMAND")
    if not command:
        pytest.skip("the tarn command is not built here")
    subprocess.run([command, "whatif", run.path, "--change", f"{GEMM}:1/2", "--change", "kind=exchange:0.9",
                    "--out", str(tmp_path)], check=True, capture_output=True)
    document = json.loads((tmp_path / "whatif.json").read_text())
    assert document["predicted_run_cycles"] == result.predicted_run_cycles
    for field in ("tiles", "syncs"):
        assert pd.DataFrame(document[field]).astype(object).equals(getattr(result, field).astype(object)), field


def test_against_a_run_the_prediction_is_set_beside_it(run):
    # Against itself, with no change: every figure is its own.
    same = run.whatif([], against=run)
    assert same.run_error_cycles == 0 and same.unmatched_new_syncs == 0
    assert (same.against_tiles["error_cycles"] == 0).all()
    assert same.against_syncs["gating_as_predicted"].all()
    halved = run.whatif(f"{GEMM}:0.5", against=run.path)
    assert halved.new_run_cycles == run.whatif([]).measured_run_cycles
    assert halved.run_error_cycles == halved.predicted_run_cycles - halved.new_run_cycles < 0
    assert halved.against_tiles["error_cycles"].equals(
        halved.against_tiles["predicted_span_cycles"].astype("int64") - halved.against_tiles["new_span_cycles"].astype(
            "int64"))


@pytest.mark.parametrize("changes, against, error, message", [
    ("gemm:x", None, ValueError, 'gemm:x: factor "x" is not a decimal such as 0.8 or 1.25, nor a fraction such as 1/2'),
    ("k_conv:2", None, ValueError, 'k_conv:2: no step has kernel "k_conv"'),
    ("32=median", None, ValueError, "32=median: tile 32 is past the card's 32 tiles"),
    ([2], None, TypeError, "a change must be a str, not int"),
    ([], "wide", ValueError, "captures differ in tile count: {run} has 32 tiles, {wide} has 33"),
])
def test_bad_changes_and_runs_that_cannot_be_compared(run, tmp_path, changes, against, error, message):
    paths = {"run": run.path}
    if against == "wide":
        against = paths["wide"] = str(tarn.demo(tmp_path / "wide", tiles=33, layers=6))
    with pytest.raises(error) as raised:
        run.whatif(changes, against=against)
    assert message.format(**paths) in str(raised.value)
