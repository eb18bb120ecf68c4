#!/usr/bin/python3
r"""Writes programs whose threads pass many barriers, for the scheduler benchmark.

    bench/make_barrier_chain_program.py OUT_DIR [--threads 16000]
    bench/make_barrier_chain_program.py OUT_DIR --idle-lists 1000000 [--barriers 800]

OUT_DIR receives chain.velk and channels.toml (one channel, "chain", at 1 GS/s).
With --threads N: N blocks, block k waiting at barrier k, then at barrier k + 1, so
that every barrier but the first and the last needs two blocks and each sweep of the
scheduler releases one barrier (N + 1 sweeps; 16000 threads make a 389 KiB program).
With --idle-lists L: L empty operand lists (threads that end at once) and two blocks
that pass --barriers B barriers together, one per sweep, the first 1 ns after each.
The last block captures its time at the end, so the description file shows where the
clocks ended.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

from bench_options import fail, positive, program_parser  # noqa: E402
from velk_writer import VelkWriter  # noqa: E402

FS = 1_000_000_000
CAPTURE = {"creg": "end", "idx": 0, "duration": 1e-6}


def build_chain(threads: int) -> VelkWriter:
    w = VelkWriter()
    m = w.module("chain")
    for k in range(threads):
        b = m.block(f"b{k}").barrier(k).barrier(k + 1)
    b.capture_trace(**CAPTURE)
    return w


def build_idle(lists: int, barriers: int) -> VelkWriter:
    w = VelkWriter()
    m = w.module("chain")
    for _ in range(lists):
        m.operands([])
    first, second = m.block("a"), m.block("b")
    for k in range(barriers):
        first.delay(1e-9).barrier(k)
        second.barrier(k)
    second.capture_trace(**CAPTURE)
    return w


def write_channels(path: Path):
    path.write_text(f"[channels.chain]\nsample_rate = {FS}\n")


def main():
    parser = program_parser(__doc__)
    parser.add_argument("--threads", type=positive(int), default=16000,
                        help="blocks of the chain (default 16000)")
    parser.add_argument("--idle-lists", type=positive(int), default=None,
                        help="write the program of empty operand lists instead")
    parser.add_argument("--barriers", type=positive(int), default=800,
                        help="barriers the two blocks pass with --idle-lists (default 800)")
    args = parser.parse_args()
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        writer = (build_chain(args.threads) if args.idle_lists is None
                  else build_idle(args.idle_lists, args.barriers))
        writer.write(args.out / "chain.velk")
        write_channels(args.out / "channels.toml")
    except OSError as e:
        fail(f"{e.filename or args.out}: {e.strerror}")


if __name__ == "__main__":
    main()
