"""checks.py: what the Linux program's test scripts share: each check printed as it is made and kept
when it fails, a wait for a condition within a bound, and the closing line with the exit status.
"""

import time

POLL_S = 0.05

# Every check that failed in this process, in order.
failures = []


def check(what, condition):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def wait_until(condition, limit_s, what):
    """Polls condition() until it returns a true value, which is returned; RuntimeError on time-out."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(POLL_S)
    raise RuntimeError(f"timed out after {limit_s} s waiting for {what}")


def verdict(name):
    """Prints the closing line of the test called name; returns its exit status."""
    print(f"{len(failures)} failed" if failures else f"{name} passed")
    return 1 if failures else 0
