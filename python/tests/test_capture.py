"""tarn.read_capture's tables against the capture's own lines and against the
files tarn report writes, their memory, and the errors of bad captures."""

import ast
import dataclasses
import gc
import hashlib
import io
import json
import os
import pathlib
import shutil
import struct

import numpy as np
import pandas as pd
import pytest

import tarn

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"
SMALL = DATA / "small" / "capture.jsonl"


def golden_hashes(folder):
    """reports.sha256: the digest of each file tarn report writes (the CSV
    files are the same for every trace format)."""
    hashes = {}
    for line in (folder / "reports.sha256").read_text().splitlines():
        _, name, digest = line.split()
        hashes[name] = digest
    return hashes


def capture_lines(path):
    """The layout's tiles and steps as the capture's lines state them."""
    tiles, steps = [], []
    for line in pathlib.Path(path).read_text().splitlines():
        record = json.loads(line)
        if "tile" in record and isinstance(record["tile"], dict) and "step_count" in record["tile"]:
            tiles.append(record["tile"])
        elif "steps" in record:
            for step in record["steps"]:
                steps.append((len(tiles) - 1, step))
    return json.loads(pathlib.Path(path).read_text().splitlines()[0]), tiles, steps


def unwrap(raw):
    """A tile's (start, end) counters on one timeline: each start at or after
    the end before it, less than 2**31 cycles on; (-1, -1) for one further
    back, which leaves the timeline where it was."""
    placed, end = [], None
    for start_raw, end_raw in raw:
        length = (end_raw - start_raw) % 2**32
        if end is None:
            start = start_raw
        else:
            forward = (start_raw - end) % 2**32
            if forward >= 2**31:
                placed.append((-1, -1))
                continue
            start = end + forward
        end = start + length
        placed.append((start, end))
    return placed


def raw_counters(path):
    """Every step's raw (start, end) from the host result, by the layout."""
    head, tiles, _ = capture_lines(path)
    data = (pathlib.Path(path).parent / head["host_result"]["path"]).read_bytes()
    offset = head["profile_layout"]["output_offset"]
    counters = []
    for tile in tiles:
        at, steps = offset + tile["file_offset"], tile["step_count"]
        if tile["boundary_samples"]:
            words = struct.unpack_from(f"<{steps + 1}I", data, at)
            counters.append(list(zip(words[:-1], words[1:])))
        else:
            words = struct.unpack_from(f"<{2 * steps}I", data, at)
            counters.append(list(zip(words[0::2], words[1::2])))
    return counters


def memory_owner(array):
    """What finally owns an array's memory, past the views on it."""
    while isinstance(array, np.ndarray):
        array = array.base
    return array


@pytest.fixture(scope="module")
def small():
    return tarn.read_capture(SMALL)


@pytest.fixture(scope="module")
def demos(tmp_path_factory):
    """Captures of tarn demo's card: a base run, the same run again, another
    seed, and an imbalanced run (slow GEMMs on a few tiles)."""
    root = tmp_path_factory.mktemp("demos")
    return {
        "base": tarn.demo(root / "base", tiles=16, layers=8),
        "again": tarn.demo(root / "again", tiles=16, layers=8),
        "seed": tarn.demo(root / "seed", tiles=16, layers=8, seed=7),
        "slow": tarn.demo(root / "slow", tiles=16, layers=8, imbalance=3),
        "wide": tarn.demo(root / "wide", tiles=24, layers=8),
    }


# ---- The step table --------------------------------------------------------------

def test_steps_hold_every_step_of_the_capture_in_order(small):
    head, tiles, steps = capture_lines(SMALL)
    table = small.steps
    assert len(table) == small.facts.samples == len(steps) == 48
    assert small.facts == tarn.Facts(clock_hz=head["clock_hz"], tiles=len(tiles), samples=48)
    assert table.dtypes.to_dict() == {
        "tile": np.uint16, "index": np.uint32, "phase": np.uint32, "epoch": np.uint32,
        "kind": "category", "operation": "category", "kernel": "category",
        "start": np.int64, "end": np.int64, "cycles": np.int64}
    assert table["tile"].tolist() == [tile for tile, _ in steps]
    for column in ("phase", "epoch", "kind", "operation", "kernel"):
        assert table[column].tolist() == [step[column] for _, step in steps], column
    assert table["index"].tolist() == [step["local_index"] for _, step in steps]
    assert list(table["kind"].cat.categories) == ["Exchange", "Compute", "Synchronization", "Idle"]
    # Each column's categories are the texts it holds, once each.
    assert sorted(table["kernel"].cat.categories) == sorted({step["kernel"] for _, step in steps})


def test_starts_and_ends_are_unwrapped_per_tile(demos):
    # The demo's counters start 2**18 cycles below 2**32, so they wrap.
    capture = tarn.read_capture(demos["base"])
    table = capture.steps
    expected = [sample for tile in raw_counters(demos["base"]) for sample in unwrap(tile)]
    assert list(zip(table["start"], table["end"])) == expected
    assert table["end"].max() > 2**32
    assert (table["cycles"] == table["end"] - table["start"]).all()


def test_a_sample_that_cannot_be_placed_gets_minus_one(demos, tmp_path):
    # Tile 7 keeps a start and an end per step: move one start far back.
    for name in ("capture.jsonl", "host-result.bin"):
        shutil.copy(demos["base"].parent / name, tmp_path / name)
    head, tiles, _ = capture_lines(tmp_path / "capture.jsonl")
    tile = next(t for t, layout in enumerate(tiles) if not layout["boundary_samples"])
    at = head["profile_layout"]["output_offset"] + tiles[tile]["file_offset"] + 8 * 5
    data = bytearray((tmp_path / "host-result.bin").read_bytes())
    start, end = struct.unpack_from("<II", data, at)
    struct.pack_into("<II", data, at, (start - 2**31) % 2**32, end)
    (tmp_path / "host-result.bin").write_bytes(bytes(data))

    table = tarn.read_capture(tmp_path / "capture.jsonl").steps
    rows = table[table["tile"] == tile]
    assert list(zip(rows["start"], rows["end"])) == unwrap(raw_counters(tmp_path / "capture.jsonl")[tile])
    assert (rows["start"] == -1).sum() == 1 and rows["start"].iloc[5] == -1 and rows["end"].iloc[5] == -1
    assert rows["cycles"].iloc[5] == (end - (start - 2**31)) % 2**32  # its own cycles, placed or not
    assert (table[table["tile"] != tile]["start"] >= 0).all()


def test_columns_are_the_extensions_memory_and_outlive_the_capture():
    capture = tarn.read_capture(SMALL)
    table = capture.steps
    assert capture.steps is table  # built once
    arrays = {name: table[name].to_numpy() for name in ("tile", "index", "phase", "epoch", "start", "end", "cycles")}
    arrays.update({name: table[name].array.codes for name in ("kind", "operation", "kernel")})
    copies = {name: array.copy() for name, array in arrays.items()}
    for name, array in arrays.items():
        # No copy: the DataFrame's column is the array the extension made,
        # whose memory a capsule of the extension owns.
        assert type(memory_owner(array)).__name__ == "PyCapsule", name
        assert np.shares_memory(array, table[name].to_numpy() if name not in ("kind", "operation", "kernel")
                                else table[name].array.codes)
    codes = table["kind"].array.codes
    assert codes.dtype == np.int8  # as pandas keeps codes of four categories: taken without a conversion
    del capture, table
    gc.collect()
    for name, array in arrays.items():
        assert np.array_equal(array, copies[name]), name


def tile_steps(path, wanted):
    """The steps of the tiles `wanted` as the capture's lines state them,
    without parsing the other tiles' lines."""
    steps, tile = {t: [] for t in wanted}, -1
    with open(path) as lines:
        for line in lines:
            if line.startswith('{"tile"'):
                tile += 1
            elif line.startswith('{"steps"') and tile in steps:
                steps[tile].extend(json.loads(line)["steps"])
    return steps


def test_tables_built_in_parts_hold_each_parts_texts(tmp_path):
    # Enough steps (2 x 2**16) for the tables to be built in parts, each
    # with dictionaries of its own that merge in order: the first and last
    # tiles lie in different parts.
    path = tarn.demo(tmp_path, tiles=1472, layers=15, imbalance=1)
    capture = tarn.read_capture(path, threads=2)
    steps, metadata = capture.steps, capture.metadata
    assert len(steps) >= 2 * 2**16
    for tile, expected in tile_steps(path, [0, 1471]).items():
        rows = steps[steps["tile"] == tile]
        for column in ("kind", "operation", "kernel"):
            assert rows[column].tolist() == [step[column] for step in expected], (tile, column)
        entries = metadata[metadata["step"].isin(rows.index)]
        assert list(zip(entries["name"], entries["value"])) == [
            (entry["name"], entry["value"]) for step in expected for entry in step["metadata"]], tile
    assert metadata["step"].is_monotonic_increasing
    # One thread gives the same tables, codes and categories alike.
    one = tarn.read_capture(path, threads=1)
    for a, b in ((one.steps, steps), (one.metadata, metadata)):
        for column in a.columns:
            if a[column].dtype == "category":
                assert list(a[column].cat.categories) == list(b[column].cat.categories), column
                assert np.array_equal(a[column].array.codes, b[column].array.codes), column
            else:
                assert np.array_equal(a[column].to_numpy(), b[column].to_numpy()), column


# ---- Metadata and memory ------------------------------------------------------------

def test_metadata_is_every_entry_of_every_step_in_order(small):
    _, _, steps = capture_lines(SMALL)
    expected = [(n, entry["name"], entry["value"]) for n, (_, step) in enumerate(steps) for entry in step["metadata"]]
    table = small.metadata
    assert list(table.columns) == ["step", "name", "value"]
    assert table["step"].dtype == np.uint64
    assert table["name"].dtype == "category" and table["value"].dtype == "category"
    assert list(zip(table["step"], table["name"], table["value"])) == expected
    assert table["value"].cat.categories.is_unique


def test_memory_equals_the_memory_json_tarn_report_writes(small):
    table = small.memory
    assert table.dtypes.to_dict() == {
        "tile": np.uint16, "physical_tile": np.uint16, "address": np.uint32, "size": np.uint32,
        "live_from": np.uint64, "live_until": np.uint64, "category": "category", "name": object, "tensor": "UInt64"}
    # memory.json written back from the table, byte for byte as the report's digest says.
    tiles = []
    for (tile, physical), regions in table.groupby(["tile", "physical_tile"], sort=False):
        tiles.append({"logical_tile": int(tile), "physical_tile": int(physical), "regions": [
            {"address": int(r.address), "size": int(r.size), "category": r.category, "name": r.name,
             "tensor": None if pd.isna(r.tensor) else int(r.tensor), "live_from": int(r.live_from),
             "live_until": int(r.live_until)} for r in regions.itertuples()]})
    document = {"memory_base": table.attrs["memory_base"], "memory_size": table.attrs["memory_size"], "tiles": tiles}
    text = json.dumps(document, separators=(",", ":"), ensure_ascii=False)
    digests = {hashlib.sha256(text.encode()).hexdigest(), hashlib.sha256((text + "\n").encode()).hexdigest()}
    assert golden_hashes(DATA / "small")["memory.json"] in digests


# ---- tarn report's tables ------------------------------------------------------------

@pytest.mark.parametrize("folder", ["small", "values", "misnumbered"])
def test_summary_and_attribution_equal_tarn_reports_files(folder):
    capture = tarn.read_capture(DATA / folder / "capture.jsonl")
    texts = dict(zip(["summary.csv", "attribution.csv", "syncs.csv", "critical-path.csv"],
                     capture._loaded.report_csvs(0)))
    golden = golden_hashes(DATA / folder)
    for name, text in texts.items():
        # The C++ text is the file tarn report writes ...
        assert hashlib.sha256(text.encode()).hexdigest() == golden[name], name
    attribution = capture.attribution()
    # ... and each table holds what its file holds: integers and texts
    # exactly, fractions to the digits the file gives.
    for name, table in (("summary.csv", capture.summary()), ("attribution.csv", attribution.tiles),
                        ("syncs.csv", attribution.syncs), ("critical-path.csv", attribution.critical_path)):
        csv = pd.read_csv(io.StringIO(texts[name]), dtype=str, keep_default_na=False)
        assert list(table.columns) == list(csv.columns), name
        assert len(table) == len(csv), name
        for column in table.columns:
            for mine, text in zip(table[column], csv[column]):
                if pd.isna(mine):
                    assert text == "", (name, column)
                elif isinstance(mine, (bool, np.bool_)):
                    assert text == str(mine).lower(), (name, column)
                elif isinstance(mine, (float, np.floating)):
                    digits = len(text.partition(".")[2])
                    assert abs(mine - float(text)) <= 0.5 * 10.0**-digits * (1 + 1e-9), (name, column, mine, text)
                else:
                    assert str(mine) == text, (name, column)


def test_attribution_figures(small):
    attribution = small.attribution()
    tiles = attribution.tiles
    assert attribution.samples == small.facts.samples
    assert attribution.wait_cycles == tiles["sync_wait_cycles"].sum()
    assert attribution.span_cycles == tiles["span_cycles"].sum()
    assert attribution.wait_share == pytest.approx(attribution.wait_cycles / attribution.span_cycles)
    path = attribution.critical_path
    assert path["path_cycles"].sum() == attribution.path_length_cycles
    assert path["kind"].iloc[-1] == "gaps" and pd.isna(path["card_cycles"].iloc[-1])
    assert attribution.run_cycles == tiles["span_cycles"].max()


# ---- The tables as tarn-report declares them ------------------------------------------

# Each table of the package, and the table of tarn-report that declares it.
DECLARED = {
    ("Capture", "summary"): "summary",
    ("Attribution", "tiles"): "attribution",
    ("Attribution", "syncs"): "syncs",
    ("Attribution", "critical_path"): "critical_path",
    ("Attribution", "gating_kernels"): "gating_kernels",
    ("Diff", "kernels"): "diff_kernels",
    ("Diff", "kernel_tiles"): "diff_kernel_tiles",
    ("Diff", "tiles"): "diff_tiles",
    ("Diff", "syncs"): "diff_syncs",
    ("Diff", "critical_path"): "diff_critical_path",
    ("Diff", "unmatched"): "diff_unmatched",
}


def test_every_table_has_its_declared_columns_and_dtypes(small, demos):
    schemas = tarn._capture.schemas()
    attribution, result = small.attribution(), tarn.diff(demos["base"], demos["slow"])
    owners = {"Capture": {"summary": small.summary()}, "Attribution": vars(attribution), "Diff": vars(result)}
    for (owner, field), table in DECLARED.items():
        frame = owners[owner][field]
        assert [(name, str(dtype)) for name, dtype in frame.dtypes.items()] == [
            (name, dtype) for name, dtype, _ in schemas[table]], table
    assert all(doc for columns in schemas.values() for _, _, doc in columns)
    assert list(tarn.capture.SUMMARY_COLUMNS) == list(small.summary().columns)
    empty = tarn.capture._empty_frame("summary")
    assert empty.empty and empty.dtypes.equals(small.summary().dtypes)


def test_the_stubs_hold_every_table_and_every_function():
    package = pathlib.Path(tarn.__file__).parent

    def stub_classes(name):
        tree = ast.parse((package / name).read_text())
        return tree, {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    # capture.pyi: each result's DataFrame fields are the package's and each is a declared table.
    _, classes = stub_classes("capture.pyi")
    for owner in (tarn.Attribution, tarn.Diff):
        stubbed = [node.target.id for node in classes[owner.__name__].body
                   if isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "pd.DataFrame"]
        fields = [f.name for f in dataclasses.fields(owner) if f.type in ("pd.DataFrame", pd.DataFrame)]
        assert stubbed == fields, owner
        assert {(owner.__name__, field) for field in fields} == {key for key in DECLARED if key[0] == owner.__name__}
    assert set(DECLARED.values()) <= set(tarn._capture.schemas())
    # _capture.pyi: every function and method of the extension, and nothing else.
    tree, classes = stub_classes("_capture.pyi")
    functions = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert functions == {name for name in dir(tarn._capture) if not name.startswith("_")} - set(classes)
    for name, node in classes.items():
        stubbed = {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
        assert stubbed == {n for n in dir(getattr(tarn._capture, name)) if not n.startswith("_")}, name


# ---- Two runs compared ------------------------------------------------------------------

def test_diff_tables_equal_tarn_diffs_document(demos):
    base, new = tarn.read_capture(demos["base"]), tarn.read_capture(demos["slow"])
    result = tarn.diff(base, new)
    document = json.loads(tarn._capture.diff_documents([base._loaded], [new._loaded], 10.0, 1000)[0])
    assert result.verdict == document["verdict"]["status"] == "regression"
    assert (result.regressions, result.improvements) == (document["verdict"]["regressions"],
                                                          document["verdict"]["improvements"])
    assert (result.matched_steps, result.unmatched_base_steps, result.unmatched_new_steps) == tuple(
        document["steps"][key] for key in ("matched", "unmatched_base", "unmatched_new"))
    kernels = [(k["kind"], k["name"], k["card_change"], k["base"]["count"], k["new"]["count"],
                k["base"]["total_cycles"], k["new"]["total_cycles"], k["base"]["median_cycles"],
                k["new"]["median_cycles"], k["delta_median_cycles"], k["ratio"], k["base"]["p90_cycles"],
                k["new"]["p90_cycles"], k["base_spread_cycles"]) for k in document["kernels"]]
    assert list(result.kernels[["kind", "kernel", "card_change", "base_count", "new_count", "base_total_cycles",
                                "new_total_cycles", "base_median_cycles", "new_median_cycles",
                                "delta_median_cycles", "ratio", "base_p90_cycles", "new_p90_cycles",
                                "base_spread_cycles"]].itertuples(index=False, name=None)) == kernels
    assert result.kernels["change"].tolist() == [
        "regression" if k["regressed"] else "improvement" if k["improved"] else "none" for k in document["kernels"]]
    assert list(result.kernel_tiles.itertuples(index=False, name=None)) == [
        (k["kind"], k["name"], t["tile"], t["physical_tile"], t["base_cycles"], t["new_cycles"],
         t["base_spread_cycles"], t["change"]) for k in document["kernels"] for t in k["tiles"]]
    assert len(result.kernel_tiles) > 0  # the slowed tiles
    assert list(result.tiles.iloc[:, :8].itertuples(index=False, name=None)) == [
        (t["tile"], t["physical_tile"], t["base"]["busy_cycles"], t["new"]["busy_cycles"], t["base"]["wait_cycles"],
         t["new"]["wait_cycles"], t["base"]["span_cycles"], t["new"]["span_cycles"]) for t in document["tiles"]]
    assert (result.tiles["span_delta"] == result.tiles["new_span_cycles"].astype(np.int64)
            - result.tiles["base_span_cycles"].astype(np.int64)).all()
    syncs = result.syncs.astype(object).where(result.syncs.notna(), None)
    assert list(syncs.iloc[:, :6].itertuples(index=False, name=None)) == [
        (s["phase"], s["epoch"], s["base_gating_tile"], s["new_gating_tile"], s["base_total_wait_cycles"],
         s["new_total_wait_cycles"]) for s in document["syncs"]]
    path = document["critical_path"]
    assert (result.base_path_length_cycles, result.new_path_length_cycles, result.base_run_cycles,
            result.new_run_cycles) == (path["base_length_cycles"], path["new_length_cycles"],
                                       path["base_run_cycles"], path["new_run_cycles"])
    assert list(result.critical_path.itertuples(index=False, name=None)) == [
        (k["kind"], k["operation"], k["kernel"], k["base_path_cycles"], k["new_path_cycles"]) for k in path["kernels"]]
    assert result.unmatched.empty and document["unmatched"] == []


def test_diff_takes_paths_and_repeats(demos):
    same = tarn.diff(demos["base"], demos["again"])
    assert same.verdict == "ok" and same.regressions == same.improvements == 0
    assert (same.kernels["delta_median_cycles"] == 0).all()
    repeated = tarn.diff([demos["base"], demos["seed"]], [tarn.read_capture(demos["slow"])], threshold=5,
                         min_cycles=0)
    assert (repeated.base_runs, repeated.new_runs) == (2, 1)
    assert (repeated.kernels["base_spread_cycles"] > 0).any()  # two seeds spread the base


@pytest.mark.parametrize("base, new, options, error, message", [
    ("base", [], {}, ValueError, "no new run to compare"),
    ([], "base", {}, ValueError, "no base run to compare"),
    ("base", "wide", {}, ValueError, "captures differ in tile count: base run 1 has 16 tiles, new run 1 has 24"),
    (["base", "again"], ["again", "wide"], {}, ValueError,
     "captures differ in tile count: base run 1 has 16 tiles, new run 2 has 24"),
    ("base", "again", {"threshold": -1}, ValueError, "the threshold must be a percentage of 0 or more"),
    ("base", "again", {"threshold": float("nan")}, ValueError, "the threshold must be a percentage of 0 or more"),
    ("base", "again", {"min_cycles": -1}, ValueError, "min_cycles must lie in 0 ... 2**64 - 1, got -1"),
    ("base", "again", {"threshold": "ten"}, TypeError, "threshold must be a number, not str"),
    ("base", "again", {"threads": 0}, ValueError, "threads must be at least 1"),
])
def test_diff_refuses_what_cannot_be_compared(demos, base, new, options, error, message):
    side = lambda names: demos[names] if isinstance(names, str) else [demos[name] for name in names]  # noqa: E731
    with pytest.raises(error) as raised:
        tarn.diff(side(base), side(new), **options)
    assert message in str(raised.value)


# ---- Errors -------------------------------------------------------------------------------

def broken_copy(tmp_path, edit):
    for name in ("capture.jsonl", "host-result.bin"):
        shutil.copy(DATA / "small" / name, tmp_path / name)
    path = tmp_path / "capture.jsonl"
    path.write_text(edit(path.read_text()))
    return path


@pytest.mark.parametrize("edit, error, message", [
    (lambda t: t.replace('"bytes":8192', '"bytes":4294967296', 1), ValueError,
     "{path}:2: /phase/Exchange/transfers/0/bytes: expected an unsigned 32-bit integer, found 4294967296"),
    (lambda t: t.replace('"version":2', '"version":9', 1), ValueError,
     "{path}:1: /version: expected format version 2, found 9"),
    (lambda t: t[:len(t) // 2], ValueError, '{path}:84: expected "\\n" at the end of the line, found the end of the file'),
    (lambda t: t.replace('"size":512', '"size":513', 1), ValueError,
     "{folder}/host-result.bin: expected 513 bytes, as /host_result/size of {path} states, found 512"),
    (lambda t: t.replace('"output_offset":256', '"output_offset":480', 1), ValueError,
     "profile tile range exceeds host result"),
])
def test_bad_captures_raise_the_librarys_message(tmp_path, edit, error, message):
    path = broken_copy(tmp_path, edit)
    with pytest.raises(error) as raised:
        tarn.read_capture(path)
    assert type(raised.value) is error
    assert str(raised.value) == message.format(path=path, folder=tmp_path)


def test_an_empty_run_has_empty_tables(tmp_path):
    # The small capture's graph without its tiles: no step, no sample.
    lines = (DATA / "small" / "capture.jsonl").read_text().splitlines()
    head = json.loads(lines[0])
    head["lines"]["tiles"], head["profile_layout"]["step_count"], head["host_result"]["size"] = 0, 0, 256
    kept = [line for line in lines[1:] if not line.startswith(('{"tile"', '{"steps"'))]
    (tmp_path / "capture.jsonl").write_text("\n".join([json.dumps(head)] + kept) + "\n")
    (tmp_path / "host-result.bin").write_bytes(bytes(256))
    capture = tarn.read_capture(tmp_path / "capture.jsonl")
    assert capture.facts.samples == 0 and capture.steps.shape == (0, 10) and capture.metadata.empty
    assert capture.steps["kind"].dtype == "category" and not capture.memory.empty  # the graph's regions stay
    assert capture.summary().empty and capture.attribution().tiles.empty
    assert tarn.diff(capture, capture).verdict == "ok"


def test_a_clock_of_zero_reads_but_cannot_be_summarised(tmp_path):
    path = broken_copy(tmp_path, lambda t: t.replace('"clock_hz":1330000000', '"clock_hz":0', 1))
    capture = tarn.read_capture(path)
    assert len(capture.steps) == 48
    for call in (capture.summary, capture.attribution, lambda: tarn.diff(capture, capture)):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == "profile clock_hz is 0: cycles cannot be turned into time"


def test_files_that_cannot_be_read_raise_oserrors(tmp_path):
    missing = tmp_path / "nothing.jsonl"
    with pytest.raises(FileNotFoundError) as raised:
        tarn.read_capture(missing)
    assert str(raised.value) == f"{missing}: could not open it: No such file or directory"
    assert raised.value.errno == 2
    with pytest.raises(IsADirectoryError) as raised:
        tarn.read_capture(tmp_path)
    assert str(raised.value) == f"{tmp_path}: could not read it: Is a directory"
    with pytest.raises(NotADirectoryError):
        tarn.read_capture(SMALL / "capture.jsonl")


@pytest.mark.parametrize("call, error, message", [
    (lambda: tarn.read_capture(SMALL, threads=0), ValueError, "threads must be at least 1 (or None for every core)"),
    (lambda: tarn.read_capture(SMALL, threads=1.5), TypeError, "threads must be an integer or None, not float"),
    (lambda: tarn.read_capture(3), TypeError, "a path must be a str or os.PathLike, not int"),
    (lambda: tarn.demo("x", tiles=0), ValueError, "tiles must lie in 1 ... 1472, got 0"),
    (lambda: tarn.demo("x", layers=10001), ValueError, "layers must lie in 1 ... 10000, got 10001"),
    (lambda: tarn.demo("x", compress="lz4"), ValueError, "compress must be None, 'gzip' or 'zstd', not 'lz4'"),
])
def test_bad_arguments(tmp_path, monkeypatch, call, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as raised:
        call()
    assert message in str(raised.value)


# ---- The demo and the version ----------------------------------------------------------------

def test_the_demo_writes_what_the_tarn_command_writes(tmp_path):
    written = tarn.demo(tmp_path / "py", tiles=9, layers=3, seed=5, imbalance=2, compress="gzip")
    assert written == tmp_path / "py" / "capture.jsonl.gz"
    capture = tarn.read_capture(written)
    assert capture.facts.tiles == 9 and capture.facts.samples == 9 * 3 * 6
    command = os.environ.get("TARN_COMMAND")
    if not command:
        pytest.skip("the tarn command is not built here")
    import subprocess
    subprocess.run([command, "demo", "--out", str(tmp_path / "cli"), "--tiles", "9", "--layers", "3", "--seed", "5",
                    "--imbalance", "2", "--compress", "gzip"], check=True, capture_output=True)
    import gzip
    for name in ("capture.jsonl.gz", "host-result.bin"):
        mine, theirs = (tmp_path / "py" / name).read_bytes(), (tmp_path / "cli" / name).read_bytes()
        if name.endswith(".gz"):
            mine, theirs = gzip.decompress(mine), gzip.decompress(theirs)
        assert mine == theirs, name


def test_the_version_is_the_projects():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    assert f"project(tarn VERSION {tarn.__version__} " in cmake
    command = os.environ.get("TARN_COMMAND")
    if command:
        import subprocess
        printed = subprocess.run([command, "--version"], check=True, capture_output=True, text=True).stdout
        assert printed.split()[:2] == ["tarn", tarn.__version__]
    try:
        from importlib.metadata import PackageNotFoundError, version
        assert version("tarn") == tarn.__version__
    except PackageNotFoundError:
        pass  # the build tree, not an installed distribution


def test_docstrings_and_stubs_are_there():
    package = pathlib.Path(tarn.__file__).parent
    for name in ("capture.pyi", "_capture.pyi", "pod.pyi", "__init__.pyi"):
        assert (package / name).exists(), name
    for thing in (tarn.read_capture, tarn.diff, tarn.demo, tarn.pod.summarize, tarn.Capture, tarn.Capture.steps,
                  tarn.Capture.metadata, tarn.Capture.memory, tarn.Capture.summary, tarn.Capture.attribution,
                  tarn.Attribution, tarn.Diff, tarn.Facts):
        assert thing.__doc__, thing
