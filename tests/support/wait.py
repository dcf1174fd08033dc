"""The one way a Python test waits: for the condition it checks, never for a fixed time.

The deadline is generous because CI machines are busy; it only stops a test whose condition
never comes. Scripts in tests/e2e import it after adding tests/support to sys.path."""
import time

DEADLINE = 60.0


def wait_until(condition, seconds=DEADLINE):
    """Calls `condition` until it returns a true value and returns that value, or returns None
    once `seconds` have passed. An exception from `condition` counts as not yet (a server that
    is still starting refuses connections)."""
    end = time.monotonic() + seconds
    pause = 0.001
    while True:
        try:
            value = condition()
            if value:
                return value
        except Exception:
            pass
        if time.monotonic() >= end:
            return None
        time.sleep(pause)
        pause = min(pause * 2, 0.05)
