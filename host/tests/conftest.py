import pytest

import zolm.config
import zolm.db.events
import zolm.utils


@pytest.fixture(autouse=True)
def _clean_host_state():
    yield
    for module in (zolm.utils, zolm.db.events):
        module.clear_recorded_calls()
        module.set_failure(None)
    zolm.config.set_config(None)
