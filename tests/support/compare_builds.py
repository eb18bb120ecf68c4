#!/usr/bin/python3
"""Runs two velk_vm builds on random programs and compares their files byte for byte.

    /usr/bin/python3 tests/support/compare_builds.py OLD_VELK_VM NEW_VELK_VM [--programs 40]
        [--seed 1] [--broken 0]

Each program has one to three channels of up to about 10^6 samples at 1 GS/s, with
shaped pulses of every shape (with and without DRAG terms) long enough to cross
many render chunks, sampled real and complex waveforms on DATA arrays of every
kind (now and then with an amplitude of zero, infinity or NaN), barriers,
captures, phase and frequency changes, a random sample_count, "function" maps and
"sos" cascades; the other programs come in turn from three more families: many
threads and barriers (chains, barriers of many participants, operand lists among
blocks, deadlocks); "function" maps through knots that do not ascend (descending
runs, equal knots, both zeros); and many short pulses (several blocks of hundreds to
thousands of 5-60 ns shaped and sampled pulses, each after a phase shift, most
sharing a few envelopes, with delays that now and then go back in time or overlap
the pulses of other blocks).
With --broken K, each program is also run broken in K ways, by turns cut short at
a random length or with a random byte changed, so that the errors of reading and
running are compared too (every run may write at most 256 MiB per file).
Every output file and the printed lines must be the same for both builds (a run that
ends in an error must end in the same one, with the same files of the channels before
it).
"""

import argparse
import filecmp
import os
import random
import resource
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


def short_pulses_program(rng: random.Random):
    """Many short pulses in several blocks, as randomized benchmarking plays them."""
    w = VelkWriter()
    amp = w.variable("amp", "f64", rng.uniform(0.1, 1.0))
    drag = w.variable("drag", "f64", rng.uniform(-3e8, 3e8))
    arrays = [w.data(kind, [complex(rng.uniform(-1, 1), rng.uniform(-1, 1)) if kind.startswith("c")
                            else rng.uniform(-1, 1) for _ in range(rng.randint(5, 60))])
              for kind in ("f64", "complex128", "f32", "complex64")]
    gates = [{"amp": rng.choice([a, -a, Var(amp)]), "width": rng.choice([5e-9, 2e-8, 4e-8]),
              "shape": rng.choice([0, 2, 3, 4]), "block1": rng.choice([Var(drag), -2.5e8, 1.3e8]),
              "delta": rng.choice([0.0, 1e6])}
             for a in (rng.uniform(0.1, 0.5) for _ in range(rng.randint(1, 5)))]
    channels = []
    for c in range(rng.randint(1, 2)):
        settings = {}
        if rng.random() < 0.3:
            settings["sos"] = ("json", "[[0.2, 0.2, 0, 1, -0.6, 0]]")
        m = w.module(f"ch{c}", defaults=[(1, {"plateau": 0.0})], settings=settings)
        use_barrier = rng.random() < 0.5
        if use_barrier:
            m.operands([("const", rng.uniform(0, 2e-6)), ("barrier", 1)])
        for k in range(rng.randint(2, 5)):
            b = m.block(f"b{k}").set_frequency(rng.uniform(-3e8, 3e8))
            if use_barrier and k == 0:
                b.barrier(1)
            for _ in range(rng.randint(200, 3000)):
                b.shift_phase(rng.choice([0.0, 1.5707963267948966, 3.141592653589793, rng.uniform(-3, 3)]))
                r = rng.random()
                if r < 0.8:
                    fields = dict(rng.choice(gates))
                    if rng.random() < 0.05:
                        fields["amp"] = rng.uniform(-1, 1)
                    b.shaped(**fields)
                elif r < 0.9:
                    b.real_waveform(rng.choice(arrays), rng.uniform(-1, 1))
                elif r < 0.97:
                    b.complex_waveform(rng.choice(arrays), rng.uniform(-1, 1))
                else:
                    b.capture(qubit="q0", creg="c", idx=rng.randint(0, 9), duration=2e-8,
                              frequency=1e8, phi=0.0, threshold=0.0)
                b.delay(rng.choice([2e-8, 2.4e-8, 4.4e-8, 6e-8, 0.0, -1e-7, rng.uniform(0, 1e-7)]))
        channels.append((f"ch{c}", rng.random() < 0.5, rng.choice([None, rng.randint(0, 300_000)])))
    return w, channels


# Each program comes from one of these in turn.
FAMILIES = (random_program, barrier_program, knots_program, short_pulses_program)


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


# The most a run may write into one file: a changed byte can ask for a channel of
# up to 2 GiB, which both builds then stop at the same write.
FILE_LIMIT = 256 << 20


def limit_files():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_LIMIT, FILE_LIMIT))


def run(binary: str, work: Path, out: Path):
    proc = subprocess.run([binary, "-i", str(work / "p.velk"), "-c", str(work / "c.toml"),
                           "-o", str(out)], capture_output=True, text=True,
                           preexec_fn=limit_files)
    return proc.returncode, proc.stdout.replace(str(out), "OUT"), proc.stderr


def compare(old_binary: str, new_binary: str, work: Path):
    """Runs both builds on work/p.velk: whether all they print and write is the same,
    the samples compared and both exit statuses."""
    old = run(old_binary, work, work / "old")
    new = run(new_binary, work, work / "new")
    same = old == new
    samples = 0
    if same:  # the files of the channels written before an error too
        def listing(d):
            return sorted(p.name for p in d.iterdir()) if d.exists() else []
        names = listing(work / "old")
        same = names == listing(work / "new")
        same = same and all(filecmp.cmp(work / "old" / n, work / "new" / n, shallow=False)
                            for n in names)
        samples = sum((work / "new" / n).stat().st_size // 8 for n in names if n.endswith(".f64"))
    for d in ("old", "new"):
        for f in (work / d).glob("*") if (work / d).exists() else []:
            f.unlink()
    return same, samples, old[0], new[0]


def broken(data: bytes, rng: random.Random, k: int) -> bytes:
    """The program cut short at a random length (k even) or with a random byte changed."""
    if k % 2 == 0:
        return data[:rng.randrange(len(data))]
    at = rng.randrange(len(data))
    return data[:at] + bytes([data[at] ^ rng.randint(1, 255)]) + data[at + 1:]


def main():
    parser = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old", help="the velk_vm of one build")
    parser.add_argument("new", help="the velk_vm of the other build")
    parser.add_argument("--programs", type=positive(int), default=40, help="random programs run (default 40)")
    parser.add_argument("--seed", type=int, default=1, help="the seed they are made from (default 1)")
    parser.add_argument("--broken", type=int, default=0, metavar="K",
                        help="broken copies run of each program (default 0)")
    args = parser.parse_args()
    for binary in (args.old, args.new):
        if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
            fail(f"{binary}: not an executable file")
    rng = random.Random(args.seed)
    broken_rng = random.Random(args.seed)
    failures = 0
    errors = 0
    samples = 0
    broken_runs = broken_failures = broken_errors = 0
    with tempfile.TemporaryDirectory(prefix="velk-compare-") as tmp:
        for i in range(args.programs):
            work = Path(tmp) / str(i)
            work.mkdir()
            writer, channels = FAMILIES[i % len(FAMILIES)](rng)
            data = writer.write(work / "p.velk")
            write_config(work / "c.toml", channels)
            same, compared, old_exit, new_exit = compare(args.old, args.new, work)
            samples += compared
            errors += same and old_exit != 0
            if not same:
                failures += 1
                print(f"program {i}: outputs differ (exit {old_exit} vs {new_exit})")
            for k in range(args.broken):
                (work / "p.velk").write_bytes(broken(data, broken_rng, k))
                same, _, old_exit, new_exit = compare(args.old, args.new, work)
                broken_runs += 1
                broken_errors += old_exit != 0
                if not same:
                    broken_failures += 1
                    print(f"program {i}, broken copy {k}: outputs differ "
                          f"(exit {old_exit} vs {new_exit})")
    print(f"{args.programs - failures} of {args.programs} programs identical "
          f"({samples} samples compared; {errors} programs ended in the same error)")
    if args.broken:
        print(f"{broken_runs - broken_failures} of {broken_runs} broken copies identical "
              f"({broken_errors} ended in an error)")
    sys.exit(1 if failures or broken_failures else 0)


if __name__ == "__main__":
    main()
