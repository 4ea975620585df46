"""pytest plugin for scripts/stress_timing.sh: runs every collected test ZQ_STRESS_REPEATS times
in one process, as a parameter [0], [1], ... of its own."""
import os

import pytest


@pytest.fixture
def _stress_run(request):
    return request.param


def pytest_generate_tests(metafunc):
    repeats = int(os.environ.get("ZQ_STRESS_REPEATS", "1"))
    metafunc.fixturenames.append("_stress_run")
    metafunc.parametrize("_stress_run", range(repeats), indirect=True)
