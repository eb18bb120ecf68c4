#!/usr/bin/python3
r"""Writes a program of many short pulses, as randomized benchmarking runs them.

    bench/make_dense_program.py OUT_DIR [--kind drag] [--pulses N]

OUT_DIR receives dense.velk and channels.toml, one channel "dense":
  drag        (default) at 2 GS/s, N DRAG Gaussian pulses of 20 ns (40 samples,
              amplitude one of four gate amplitudes, a DRAG term), each preceded by
              a virtual-Z ShiftPhase and followed by a 24 ns Delay; N = 400000
              gives 1.2 M instructions, a 24 MB file and 19.2 M samples;
  two-sample  at 1 S/s, N square pulses of 2 s (2 samples) in one block, each
              storing its amplitude, width and shape, with no Delay between them:
              all start at time 0, so the channel is 2 samples, each the sum of N
              pulses; N = 1000000 gives a 19 MB file.
"""

import random
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

from bench_options import fail, positive, program_parser  # noqa: E402
from velk_writer import VelkWriter  # noqa: E402

KINDS = {"drag": (2_000_000_000, 400_000), "two-sample": (1, 1_000_000)}


def build_drag(pulses: int) -> VelkWriter:
    rng = random.Random(31)
    w = VelkWriter()
    m = w.module("dense", defaults=[(1, {"shape": 2})])
    b = m.block("rb").set_frequency(-8.5e7)
    amplitudes = [0.21, 0.42, -0.21, -0.42]
    for _ in range(pulses):
        b.shift_phase(rng.choice([0.0, 1.5707963267948966, 3.141592653589793, -1.5707963267948966]))
        b.shaped(delta=0.0, amp=rng.choice(amplitudes), width=20e-9, plateau=0.0, block1=-2.5e8)
        b.delay(24e-9)
    return w


def build_two_sample(pulses: int) -> VelkWriter:
    w = VelkWriter()
    b = w.module("dense").block("pulses")
    for _ in range(pulses):
        b.shaped(amp=0.5, width=2.0, shape=3)
    return w


def build(kind: str = "drag", pulses: int | None = None) -> VelkWriter:
    count = pulses or KINDS[kind][1]
    return build_drag(count) if kind == "drag" else build_two_sample(count)


def write_channels(path: Path, kind: str = "drag"):
    path.write_text(f"[channels.dense]\nsample_rate = {KINDS[kind][0]}\n")


def main():
    parser = program_parser(__doc__)
    parser.add_argument("--kind", choices=sorted(KINDS), default="drag", help="the program")
    parser.add_argument("--pulses", type=positive(int), default=None,
                        help="pulses (default 400000 for drag, 1000000 for two-sample)")
    args = parser.parse_args()
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        build(args.kind, args.pulses).write(args.out / "dense.velk")
        write_channels(args.out / "channels.toml", args.kind)
    except OSError as e:
        fail(f"{e.filename or args.out}: {e.strerror}")


if __name__ == "__main__":
    main()
