#!/usr/bin/python3
"""Runs two velk_vm builds on random programs and compares their files byte for byte.

    /usr/bin/python3 tests/support/compare_builds.py OLD_VELK_VM NEW_VELK_VM [--programs 40]
        [--seed 1]

Each program has one to three channels of up to about 10^6 samples at 1 GS/s, with
shaped pulses of every shape (with and without DRAG terms) long enough to cross
many render chunks, sampled real and complex waveforms on DATA arrays of every
kind (now and then with an amplitude of zero, infinity or NaN), barriers,
captures, phase and frequency changes, a random sample_count, "function" maps and
"sos" cascades; every other program is one of many threads and barriers (chains,
barriers of many participants, operand lists among blocks, deadlocks) or one of
"function" maps through knots that do not ascend (descending runs, equal knots, both
zeros), in turn.
Every output file and the printed lines must be the same for both builds (a run that
ends in an error must end in the same one, with the same files of the channels before
it).
"""

import argparse
import filecmp
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

from bench_options import Parser, fail, positive  # noqa: E402
from velk_writer import Var, VelkWriter  # noqa: E402

FS = 1_000_000_000


def random_program(rng: random.Random):
    w = VelkWriter()
    amp = w.variable("amp", "f64", rng.uniform(0.1, 1.0))
    drag = w.variable("drag", "f64", rng.uniform(-3e8, 3e8))
    real = w.data("f64", [rng.uniform(-1, 1) for _ in range(rng.randint(1, 3000))])
    cplx = w.data("complex128", [complex(rng.uniform(-1, 1), rng.uniform(-1, 1))
                                 for _ in range(rng.randint(1, 3000))])
    arrays = [real, cplx,
              w.data("f32", [rng.uniform(-1, 1) for _ in range(rng.randint(1, 3000))]),
              w.data("complex64", [complex(rng.uniform(-1, 1), rng.uniform(-1, 1))
                                   for _ in range(rng.randint(1, 3000))])]

    def amplitude():
        if rng.random() < 0.1:
            return rng.choice([0.0, -0.0, float("inf"), float("-inf"), float("nan")])
        return rng.uniform(-1, 1)
    channels = []
    for c in range(rng.randint(1, 3)):
        settings = {}
        if rng.random() < 0.5:
            xs = sorted(rng.uniform(-1.5, 1.5) for _ in range(rng.randint(2, 6)))
            ys = [rng.uniform(-1, 1) for _ in xs]
            settings["function"] = ("json", f"[{xs}, {ys}]")
        if rng.random() < 0.5:
            sections = [[rng.uniform(-0.5, 0.5) for _ in range(3)] + [1.0, rng.uniform(-0.6, 0.6),
                                                                      rng.uniform(-0.3, 0.3)]
                        for _ in range(rng.randint(1, 3))]
            settings["sos"] = ("json", str(sections))
        m = w.module(f"ch{c}", settings=settings)
        use_barrier = rng.random() < 0.5
        if use_barrier:
            m.operands([("const", rng.uniform(0, 5e-5)), ("barrier", 1)])
        for k in range(rng.randint(1, 3)):
            b = m.block(f"b{k}").set_frequency(rng.uniform(0, 3e8))
            if use_barrier and k == 0:
                b.barrier(1)
            for _ in range(rng.randint(1, 25)):
                r = rng.random()
                if r < 0.45:
                    fields = {"amp": Var(amp) if rng.random() < 0.3 else rng.uniform(-1, 1),
                              "width": rng.choice([rng.uniform(1e-9, 5e-7), rng.uniform(1e-6, 3e-4)]),
                              "shape": rng.choice([0, 1, 2, 3, 4])}
                    if rng.random() < 0.5:
                        fields["plateau"] = rng.uniform(0, 1e-4)
                    if rng.random() < 0.5:
                        fields["block1"] = Var(drag) if rng.random() < 0.3 else rng.uniform(-3e8, 3e8)
                    if rng.random() < 0.4:
                        fields["block2"] = rng.uniform(-3e8, 3e8)
                    if rng.random() < 0.5:
                        fields["delta"] = rng.uniform(-1e6, 1e6)
                    b.shaped(**fields)
                elif r < 0.55:
                    b.real_waveform(real if rng.random() < 0.5 else rng.choice(arrays), amplitude())
                elif r < 0.65:
                    b.complex_waveform(cplx if rng.random() < 0.5 else rng.choice(arrays),
                                       amplitude())
                elif r < 0.75:
                    b.capture(qubit="q0", creg="c", idx=rng.randint(0, 9), duration=1e-6,
                              frequency=1e8, phi=0.0, threshold=0.0)
                elif r < 0.85:
                    b.shift_phase(rng.uniform(-3, 3))
                else:
                    b.delay(rng.uniform(-2e-5, 2e-4))
        channels.append((f"ch{c}", rng.random() < 0.5,
                         rng.choice([None, rng.randint(0, 800_000)])))
    return w, channels



def barrier_program(rng: random.Random):
    """Many threads meeting at many barriers: chains (in either direction), barriers
    that every thread passes, schedules of barriers with random participants and ids
    (operand lists, empty ones too, among blocks), and now and then a schedule broken
    into a deadlock. Short pulses and captures after every wait show the clocks, some
    of them NaN (a duration read from a String variable)."""
    w = VelkWriter()
    text = w.variable("text", "str", "not a number")
    channels = []
    for c in range(rng.randint(1, 2)):
        m = w.module(f"ch{c}")
        shape = rng.choice(["chain", "reversed chain", "wide", "schedule", "schedule",
                            "deadlock"])
        n = rng.randint(2, 300 if shape in ("chain", "reversed chain") else 60)
        # Each thread's barrier ids, in the order it waits at them.
        waits = [[] for _ in range(n)]
        if shape in ("chain", "reversed chain"):
            base = rng.choice([0, 1000, 4294967295 - n - 1])
            for k in range(n):
                pair = [base + k, base + k + 1]
                waits[k] = pair if shape == "chain" else pair[::-1]
        elif shape == "wide":  # all at 7, some at 3 before
            waits = [[7] if rng.random() < 0.8 else [3, 7] for _ in range(n)]
        else:
            ids = rng.sample(range(0, 4294967296), rng.randint(1, 40))
            for barrier in ids:  # events in this order; their ids in any order
                for k in rng.sample(range(n), rng.randint(1, min(n, 6))):
                    waits[k].append(barrier)
            if shape == "deadlock":
                k = rng.choice([k for k in range(n) if waits[k]])
                if len(waits[k]) >= 2 and rng.random() < 0.5:
                    i, j = sorted(rng.sample(range(len(waits[k])), 2))
                    waits[k][i], waits[k][j] = waits[k][j], waits[k][i]
                else:
                    waits[k].insert(rng.randrange(len(waits[k]) + 1), rng.choice(waits[k]))

        def duration():
            r = rng.random()
            return (None if r < 0.05 else rng.randint(0, 40) * 1e-9 if r < 0.7
                    else rng.uniform(0, 3e-7))

        for k, ids in enumerate(waits):
            if rng.random() < 0.3:  # an operand list
                entries = []
                for barrier in ids:
                    d = duration()
                    entries.append(("var", text) if d is None else ("const", d))
                    entries.append(("barrier", barrier))
                if rng.random() < 0.5:
                    entries.append(("const", rng.uniform(0, 1e-7)))
                m.operands(entries)
                if rng.random() < 0.1:
                    m.operands([])
                continue
            b = m.block(f"t{k}").set_frequency(rng.uniform(0, 2e8))
            for barrier in ids + [None]:
                d = duration()
                b.delay(Var(text) if d is None else d)
                if rng.random() < 0.5:
                    b.shaped(amp=rng.uniform(-1, 1), width=rng.randint(1, 30) * 1e-9,
                             shape=rng.choice([0, 2, 3, 4]))
                if rng.random() < 0.3:
                    b.capture(qubit=f"q{k}", creg="c", idx=k, duration=1e-8, frequency=1e8,
                              phi=0.0, threshold=0.0)
                if barrier is not None:
                    b.barrier(barrier)
            if rng.random() < 0.05:
                m.block(f"empty{k}")
        channels.append((f"ch{c}", False, rng.choice([None, rng.randint(0, 5000)])))
    return w, channels


def knots_program(rng: random.Random):
    """"function" maps through knots that do not ascend: descending runs, runs up and
    down, equal knots, both zeros, huge values whose widths overflow, and knots
    nearly in order; few of them or many. The samples are sampled waveforms of values
    across the knots, the knots themselves among them, and now and then an infinity or
    NaN."""
    w = VelkWriter()
    channels = []
    for c in range(rng.randint(1, 2)):
        count = rng.randint(2, 30) if rng.random() < 0.6 else rng.randint(17, 3000)
        shape = rng.choice(["descending", "runs", "equal", "random", "huge", "nearly"])
        if shape == "equal":
            xs = [rng.choice([-1.0, -0.5, -0.0, 0.0, 0.5, 1.0]) for _ in range(count)]
        elif shape == "huge":
            xs = [rng.choice([-1.7e308, 1.7e308, rng.uniform(-2, 2)]) for _ in range(count)]
        else:
            xs = [rng.uniform(-2, 2) for _ in range(count)]
        if shape in ("descending", "nearly"):
            xs.sort(reverse=shape == "descending")
            if shape == "nearly":
                for _ in range(rng.randint(1, 3)):
                    i, j = rng.randrange(count), rng.randrange(count)
                    xs[i], xs[j] = xs[j], xs[i]
        elif shape == "runs":
            at = 0
            while at < count:
                end = min(count, at + rng.randint(1, 12))
                xs[at:end] = sorted(xs[at:end], reverse=rng.random() < 0.5)
                at = end
        ys = [rng.uniform(-1, 1) if rng.random() < 0.95 else rng.uniform(-1e6, 1e6) for _ in xs]
        def number(v):  # whole numbers now and then as JSON integers
            return str(int(v)) if v == int(v) and abs(v) < 1e15 and rng.random() < 0.3 else repr(v)
        settings = {"function": ("json", "[[" + ", ".join(map(number, xs)) + "], ["
                                 + ", ".join(map(repr, ys)) + "]]")}
        if rng.random() < 0.3:
            settings["sos"] = ("json", "[[0.5, 0.1, 0, 1, -0.2, 0.05]]")
        m = w.module(f"ch{c}", settings=settings)
        finite = [x for x in xs if abs(x) < 1e300] or [0.0]
        values = []
        for _ in range(rng.randint(1, 4000)):
            r = rng.random()
            values.append(rng.uniform(min(finite) - 0.5, max(finite) + 0.5) if r < 0.6
                          else rng.choice(xs) if r < 0.9
                          else rng.choice([0.0, -0.0, float("inf"), float("-inf"),
                                           float("nan")]))
        b = m.block("play").real_waveform(w.data("f64", values), 1.0)
        if rng.random() < 0.5:
            b.delay(rng.randint(0, 3000) * 1e-9).shaped(amp=rng.uniform(-2, 2),
                                                        width=rng.randint(1, 2000) * 1e-9,
                                                        shape=rng.choice([0, 2, 3, 4]))
        channels.append((f"ch{c}", "sos" in settings, None))
    return w, channels


# Each program comes from one of these in turn.
FAMILIES = (random_program, barrier_program, knots_program)

def write_config(path: Path, channels):
    lines = []
    for name, iir, count in channels:
        lines.append(f"[channels.{name}]\nsample_rate = {FS}")
        if count is not None:
            lines.append(f"sample_count = {count}")
        if iir:
            lines.append("enable_iir = true")
        lines.append("")
    path.write_text("\n".join(lines))


def run(binary: str, work: Path, out: Path):
    proc = subprocess.run([binary, "-i", str(work / "p.velk"), "-c", str(work / "c.toml"),
                           "-o", str(out)], capture_output=True, text=True)
    return proc.returncode, proc.stdout.replace(str(out), "OUT"), proc.stderr


def main():
    parser = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old", help="the velk_vm of one build")
    parser.add_argument("new", help="the velk_vm of the other build")
    parser.add_argument("--programs", type=positive(int), default=40, help="random programs run (default 40)")
    parser.add_argument("--seed", type=int, default=1, help="the seed they are made from (default 1)")
    args = parser.parse_args()
    for binary in (args.old, args.new):
        if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
            fail(f"{binary}: not an executable file")
    rng = random.Random(args.seed)
    failures = 0
    errors = 0
    samples = 0
    with tempfile.TemporaryDirectory(prefix="velk-compare-") as tmp:
        for i in range(args.programs):
            work = Path(tmp) / str(i)
            work.mkdir()
            writer, channels = FAMILIES[i % len(FAMILIES)](rng)
            writer.write(work / "p.velk")
            write_config(work / "c.toml", channels)
            old = run(args.old, work, work / "old")
            new = run(args.new, work, work / "new")
            same = old == new
            errors += same and old[0] != 0
            if same and (work / "old").exists():  # the channels written before an error too
                names = sorted(p.name for p in (work / "old").iterdir())
                same = names == sorted(p.name for p in (work / "new").iterdir())
                same = same and all(filecmp.cmp(work / "old" / n, work / "new" / n, shallow=False)
                                    for n in names)
                samples += sum((work / "new" / n).stat().st_size // 8 for n in names
                               if n.endswith(".f64"))
            if not same:
                failures += 1
                print(f"program {i}: outputs differ (exit {old[0]} vs {new[0]})")
            for d in ("old", "new"):
                for f in (work / d).glob("*") if (work / d).exists() else []:
                    f.unlink()
    print(f"{args.programs - failures} of {args.programs} programs identical "
          f"({samples} samples compared; {errors} programs ended in the same error)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
