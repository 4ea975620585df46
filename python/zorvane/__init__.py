"""zorvane: GGUF block-quantized weights as MLX operations."""

import mlx.core  # noqa: F401  (registers MLX's array types before _ext is used)

from . import _ext
from ._ext import *  # noqa: F401,F403

__doc__ = _ext.__doc__
