from tarn import f143 as f143
from tarn import pod as pod
from tarn.capture import Attribution as Attribution
from tarn.capture import Capture as Capture
from tarn.capture import Diff as Diff
from tarn.capture import Facts as Facts
from tarn.capture import WhatIf as WhatIf
from tarn.capture import demo as demo
from tarn.capture import diff as diff
from tarn.capture import read_capture as read_capture
from tarn.capture import sql as sql

__version__: str
