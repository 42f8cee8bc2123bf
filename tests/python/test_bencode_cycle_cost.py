"""Found by the Python-level fuzzer: bencode tells a container that contains itself from deep
nesting only when the path reaches its depth limit, so it goes round the cycle 100,000 times,
writing the cycle's contents at every level before it raises."""

import pytest


@pytest.mark.xfail(
    reason="bencode walks a cycle to 100,000 levels before reporting it: a list that holds a list "
    "of 2,048 integers and itself takes about 1.1 GB and 3.6 s, then RecursionError",
    strict=False,  # under ASan the address-space limit below cannot hold, and the call succeeds
)
def test_cycle_is_reported_without_unrolling_it(run_python):
    process = run_python(
        """
        import re, resource
        import korvane

        cycle = [list(range(2048))]
        cycle.append(cycle)
        with open("/proc/self/status") as status:
            in_use = int(re.search(r"VmSize:\\s+(\\d+) kB", status.read()).group(1)) * 1024
        limit = in_use + 256 * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            korvane.bencode(cycle)
        except RecursionError as error:
            print(error)
        except MemoryError:
            print("MemoryError")
        """
    )
    assert process.returncode == 0, process.stderr
    assert process.stdout == b"bencode: a container contains itself\n"
