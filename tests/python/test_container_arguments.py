"""Bindings that read a Python list whose items run Python code while they are read: an item
that empties the list holding it must not be freed under the binding. Each case runs in a child
with Python's debug allocator, which overwrites freed memory, so a read after the free crashes
instead of passing by luck."""
import os
import subprocess
import sys
import textwrap

import pytest

CASES = {
    # The first item's __getitem__(0) clears the list: the item is freed when that call returns.
    "verify_zero_copy_views": """
        class Pair:
            def __getitem__(self, i):
                if i == 0:
                    items.clear()
                    return "n"
                return mx.zeros((2,))
            def __len__(self):
                return 2
        items = [Pair(), ("m", mx.zeros((1,)))]
        print(zq.verify_zero_copy_views(items))
    """,
    # Converting the first dimension (its __index__) clears the list of dimensions.
    "arena_alloc": """
        class Dim:
            def __index__(self):
                dims.clear()
                return 2
        dims = [Dim(), 3]
        print(zq.arena_alloc(dims)[0].shape)
    """,
}

EXPECTED = {
    "verify_zero_copy_views": "['n: unevaluated (mx.eval the arrays first)', "
                              "'m: unevaluated (mx.eval the arrays first)']",
    "arena_alloc": "(2, 3)",
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_an_item_that_empties_its_list_is_read_safely(name):
    code = "import mlx.core as mx\nimport zorvane as zq\n" + textwrap.dedent(CASES[name])
    env = dict(os.environ, PYTHONMALLOC="debug")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == EXPECTED[name]
