"""SQL over captures from Python: Capture.sql and tarn.sql give the engine of
`tarn sql` as DataFrames, whose rows are the package's own tables."""

import numpy as np
import pandas as pd
import pytest

import tarn


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    root = tmp_path_factory.mktemp("sql")
    base = tarn.demo(root / "base", tiles=16, layers=8)
    slow = tarn.demo(root / "slow", tiles=16, layers=8, imbalance=7)
    return tarn.read_capture(base), tarn.read_capture(slow)


def test_the_steps_table_is_the_packages(runs):
    capture = runs[0]
    table = capture.sql('SELECT * FROM steps')
    steps = capture.steps
    assert list(table.columns) == list(steps.columns)
    for name in steps.columns:
        expected = steps[name]
        if isinstance(expected.dtype, pd.CategoricalDtype):
            assert list(table[name]) == list(expected.astype(object)), name
        else:
            assert table[name].dtype == np.int64, name
            np.testing.assert_array_equal(table[name].to_numpy(), expected.to_numpy().astype(np.int64), err_msg=name)
    metadata = capture.sql('SELECT count(*) AS entries FROM metadata')
    assert metadata["entries"][0] == len(capture.metadata)


def test_report_tables_are_the_packages(runs):
    capture = runs[0]
    pd.testing.assert_frame_equal(capture.sql("SELECT * FROM summary"), capture.summary(), check_dtype=False)
    tiles = capture.attribution().tiles
    table = capture.sql("SELECT * FROM tiles")
    assert list(table.columns) == list(tiles.columns)
    np.testing.assert_array_equal(table["sync_wait_share"], tiles["sync_wait_share"])
    np.testing.assert_array_equal(table["paired"].astype(bool), tiles["paired"])
    syncs = capture.sql("SELECT gating_tile FROM syncs")
    assert syncs["gating_tile"].dtype in (np.int64, "Int64")
    memory = capture.memory
    regions = capture.sql("SELECT tile, address, size, category, name, tensor FROM memory_regions")
    np.testing.assert_array_equal(regions["address"], memory["address"])
    assert list(regions["name"]) == list(memory["name"])
    assert regions["tensor"].isna().sum() == memory["tensor"].isna().sum()


def test_one_query_over_several_captures(runs):
    base, slow = runs
    result = tarn.sql([base, slow.path], "SELECT b.kernel, b.median_cycles, s.median_cycles, b.rowid "
                                         "FROM base.summary b JOIN slow.summary s USING (kind, operation, kernel) "
                                         "ORDER BY b.rowid")
    assert list(result.columns) == ["kernel", "median_cycles", "median_cycles", "rowid"]
    summary = base.summary()
    np.testing.assert_array_equal(result.iloc[:, 1], summary["median_cycles"])
    named = tarn.sql([base, slow], "SELECT count(*) AS n FROM a.steps", names=["a", "b"])
    assert named["n"][0] == base.facts.samples
    with pytest.raises(ValueError, match="would both be the schema 'base'"):
        tarn.sql([base, base], "SELECT 1")
    with pytest.raises(ValueError, match="cannot be named 'main'"):
        tarn.sql([base], "SELECT 1", names=["main"])


@pytest.mark.parametrize("query, message", [
    ("SELECT * FROM stpes", "no such table: stpes"),
    ("ATTACH 'elsewhere.db' AS x", r"not authorized: ATTACH \(a query only reads\)"),
    ("DELETE FROM steps", "table steps may not be modified"),
    ("SELECT load_extension('x')", "not authorized: the function load_extension"),
])
def test_a_query_that_fails_raises_its_message(runs, query, message):
    with pytest.raises(ValueError, match=message):
        runs[0].sql(query)


def test_limits(runs):
    with pytest.raises(ValueError, match="more than 3 rows"):
        runs[0].sql("SELECT tile FROM steps", max_rows=3)
    with pytest.raises(ValueError, match="time limit of 0.1 s"):
        runs[0].sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                    timeout=0.1)
    with pytest.raises(ValueError, match="timeout must be positive"):
        runs[0].sql("SELECT 1", timeout=0)


def test_values_keep_their_kinds(runs):
    table = runs[0].sql("SELECT 1 AS i, NULL AS none_at_all, 2.5 AS r, 'x' AS t, x'00ff' AS b "
                        "UNION ALL SELECT NULL, NULL, 3, NULL, NULL")
    assert str(table["i"].dtype) == "Int64" and table["i"].isna().tolist() == [False, True]
    assert table["r"].dtype == np.float64 and table["r"].tolist() == [2.5, 3.0]
    assert table["t"].tolist() == ["x", None]
    assert table["b"].tolist() == [b"\x00\xff", None]
    empty = runs[0].sql("SELECT tile, kernel, cycles FROM steps WHERE 0")
    assert empty.empty and empty["tile"].dtype == np.int64 and empty["kernel"].dtype == object
