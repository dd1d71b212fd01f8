"""tarn.pod.summarize: on a LocalCluster of two worker processes and in local
processes, the same table as the captures summarised one by one here."""

import pathlib

import pandas as pd
import pytest

import tarn
import tarn.pod

distributed = pytest.importorskip("distributed")

# From distributed's own use of tornado, in this Debian release.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

DATA = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data"


@pytest.fixture(scope="module")
def captures(tmp_path_factory):
    root = tmp_path_factory.mktemp("pod")
    made = [tarn.demo(root / f"card{n}", tiles=8, layers=3, seed=n, imbalance=n if n % 2 else None)
            for n in range(3)]
    return [str(DATA / "small" / "capture.jsonl")] + [str(path) for path in made]


@pytest.fixture(scope="module")
def serial(captures):
    tables = [tarn.read_capture(path).summary().assign(card=path) for path in captures]
    table = pd.concat(tables, ignore_index=True)
    return table[["card", *tarn.capture.SUMMARY_COLUMNS]]


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as cluster, distributed.Client(cluster) as client:
        yield client


def test_a_cluster_of_two_workers_gives_the_serial_table(client, captures, serial):
    with distributed.get_task_stream(client) as stream:
        table = tarn.pod.summarize(captures, client=client)
    pd.testing.assert_frame_equal(table, serial)
    assert len(stream.data) == len(captures)  # one task per capture
    assert table["card"].unique().tolist() == captures


def test_local_processes_give_the_serial_table(captures, serial):
    pd.testing.assert_frame_equal(tarn.pod.summarize(captures, max_workers=2), serial)
    one = tarn.pod.summarize(captures[0])
    pd.testing.assert_frame_equal(one, serial[serial["card"] == captures[0]].reset_index(drop=True))


def test_no_capture_is_an_empty_table():
    table = tarn.pod.summarize([])
    assert table.empty and list(table.columns) == ["card", *tarn.capture.SUMMARY_COLUMNS]


@pytest.mark.parametrize("on_cluster", [True, False])
def test_a_capture_that_cannot_be_read_raises_its_error(request, captures, tmp_path, on_cluster):
    missing = str(tmp_path / "gone" / "capture.jsonl")
    client = request.getfixturevalue("client") if on_cluster else None
    with pytest.raises(FileNotFoundError) as raised:
        tarn.pod.summarize([captures[1], missing], client=client)
    assert str(raised.value) == f"{missing}: could not open it: No such file or directory"
