"""A container that contains itself costs bencode what its contents cost, a few times: it is
reported without going round the cycle down to the depth limit (which once meant writing a list of
2,048 integers 100,000 times, 1.1 GB, before the RecursionError)."""


def test_cycle_is_reported_without_unrolling_it(run_python):
    process = run_python(
        """
        import re, resource
        import korvane

        class Counted:
            calls = 0

            def __index__(self):
                Counted.calls += 1
                return 1

        cycle = [list(range(2048)), Counted()]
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
        print(Counted.calls <= 4)
        """
    )
    assert process.returncode == 0, process.stderr
    assert process.stdout == b"bencode: a container contains itself\nTrue\n"
