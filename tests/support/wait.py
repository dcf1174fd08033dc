"""The one way a Python test waits: for the condition it checks, never for a fixed time.

The deadline is generous because CI machines are busy; it only stops a test whose condition
never comes. Scripts in tests/e2e import it after adding tests/support to sys.path."""
import time

DEADLINE = 60.0


def wait_until(condition, seconds=DEADLINE, retry_on=()):
    """Calls `condition` until it returns a true value and returns that value, or returns None
    once `seconds` have passed. An exception of a type in `retry_on` counts as not yet (say
    ConnectionRefusedError while a server starts); any other goes to the caller at once, so
    that a fault in the condition shows as itself and not as a time-out."""
    end = time.monotonic() + seconds
    pause = 0.001
    while True:
        try:
            value = condition()
            if value:
                return value
        except retry_on:
            pass
        if time.monotonic() >= end:
            return None
        time.sleep(pause)
        pause = min(pause * 2, 0.05)
