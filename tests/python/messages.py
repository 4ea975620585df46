"""Refusal texts shared by several operations' tests."""

import zorvane


def unknown_codec(name):
    """The refusal of a codec name that is not in the catalogue (after the op's prefix)."""
    return f"Unknown zorq_type: '{name}'. Expected one of zorvane.codecs(): {', '.join(zorvane.codecs())}."
