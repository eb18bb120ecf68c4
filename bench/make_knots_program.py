#!/usr/bin/python3
r"""Writes a program whose "function" setting has many knots that do not ascend, for the
sample-map benchmark.

    bench/make_knots_program.py OUT_DIR [--knots 256000] [--samples 65536]

OUT_DIR receives knots.velk and channels.toml (one channel, "knots", at 1 GS/s). The
channel plays one sampled waveform of --samples f64 values spread over [-1, 1] and maps
them through --knots knots: the first at -1, then a descending run down to -3 (half of
them), then an ascending run back up to 1. No interval of the descending run holds a
sample, and the first that does lies in the ascending run, so a sample's interval is
found far from the first knot.
"""

import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))

from bench_options import fail, positive, program_parser  # noqa: E402
from velk_writer import VelkWriter  # noqa: E402

FS = 1_000_000_000


def knots(count: int) -> tuple[list[float], list[float]]:
    falling = count // 2
    rising = count - 1 - falling
    xs = [-1.0] + [-1.0 - 2.0 * (k + 1) / falling for k in range(falling)]
    xs += [-3.0 + 4.0 * (k + 1) / rising for k in range(rising)]
    ys = [math.tanh(x) + 0.01 * math.sin(7.0 * k) for k, x in enumerate(xs)]
    return xs, ys


def build(knot_count: int, samples: int) -> VelkWriter:
    xs, ys = knots(knot_count)
    text = "[[" + ", ".join(map(repr, xs)) + "], [" + ", ".join(map(repr, ys)) + "]]"
    w = VelkWriter()
    data = w.data("f64", [math.sin(0.0137 * i) for i in range(samples)])
    m = w.module("knots", settings={"function": ("json", text)})
    m.block("play").real_waveform(data, 1.0)
    return w


def write_channels(path: Path):
    path.write_text(f"[channels.knots]\nsample_rate = {FS}\n")


def main():
    parser = program_parser(__doc__)
    parser.add_argument("--knots", type=positive(int), default=256_000,
                        help="knots of the map, at least 3 (default 256000)")
    parser.add_argument("--samples", type=positive(int), default=65_536,
                        help="samples of the channel (default 65536)")
    args = parser.parse_args()
    if args.knots < 3:
        parser.error("--knots must be at least 3")
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        build(args.knots, args.samples).write(args.out / "knots.velk")
        write_channels(args.out / "channels.toml")
    except OSError as e:
        fail(f"{e.filename or args.out}: {e.strerror}")


if __name__ == "__main__":
    main()
