"""Per-call cost of the common quantity operations, beside a plain float addition.

Prints microseconds per call over N calls (default 10**6) and the ratio to the cost of
`a + b` on two Python floats in the same kind of loop. Run with the built module on the
path, e.g. PYTHONPATH=build/python python3 bench/quanta_bench.py [N].
"""
import sys
import time

from tavorine import quanta as qa


def per_call(fn, n):
    start = time.perf_counter()
    fn(n)
    return (time.perf_counter() - start) / n * 1e6


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10 ** 6
    quantity = qa.quantity
    q1 = quantity("1.5km")
    q2 = quantity(250.0, "m")
    a, b = 1.5, 2.5

    def loop_float(k):
        for _ in range(k):
            a + b

    def loop_quantity(k):
        for _ in range(k):
            quantity("1.5km")

    def loop_get_value(k):
        for _ in range(k):
            q1.get_value("m")

    def loop_add(k):
        for _ in range(k):
            q1 + q2

    def loop_str(k):
        for _ in range(k):
            str(q1)

    base = per_call(loop_float, n)
    print(f"{'float a + b':<22} {base:8.3f} us/call")
    for name, loop in [("quantity('1.5km')", loop_quantity), ("q.get_value('m')", loop_get_value),
                       ("q1 + q2", loop_add), ("str(q)", loop_str)]:
        cost = per_call(loop, n)
        print(f"{name:<22} {cost:8.3f} us/call  ({cost / base:6.1f} x float add)")


if __name__ == "__main__":
    main()
