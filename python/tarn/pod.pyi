import os
from typing import Any, Iterable, Union

import pandas as pd

def summarize(
    paths: Union[str, os.PathLike[str], Iterable[Union[str, os.PathLike[str]]]],
    client: Any = None,
    *,
    max_workers: int | None = None,
) -> pd.DataFrame: ...
