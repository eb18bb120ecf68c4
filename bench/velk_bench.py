#!/usr/bin/python3
"""End-to-end benchmark of velk_vm: time beside a bare sin+cos loop, and peak memory.

    bench/velk_bench.py [--build build] [--runs 5] [--cpu N] [--compare OTHER_VELK_VM]
        [--overlap-seconds 60] [--config-seconds 30] [--quick] [--only CASE,...]

Every process is pinned to one CPU (taskset -c CPU; by default the highest-numbered
CPU this process may use) and every velk_vm run writes into a fresh output
directory; dirty pages are flushed (sync) before every timed run, so that no run
pays for the writeback of the one before. Peak resident memory is the process's
own, as /usr/bin/time reports it (the process is started from that small program,
never forked from this Python one). Reports, in one run:
  - for the program of make_large_program.py at two channel lengths (2 channels of
    10^7 samples, then 2 channels of 10^8 samples with the same number of pulses
    and the same waveform data): velk_vm's median wall time over --runs
    whole-process runs, the median of as many runs of a bare loop of one std::sin
    and one std::cos call per output sample (sin_cos_floor), their ratio, and the
    median of velk_vm's peak resident memory;
  - for the 40-overlapping-pulse program of make_overlap_program.py: the medians of
    peak resident memory and time over --runs runs, each stopped after
    --overlap-seconds;
  - for the 64 MB programs of make_sampled_program.py (one waveform of 4*10^6
    complex128 samples, one of 8*10^6 f64 samples): the median of peak resident
    memory over --runs runs;
  - for the programs of many short pulses of make_dense_program.py (4*10^5 DRAG
    pulses of 20 ns at 2 GS/s, each after a phase shift and before a delay; 10^6
    two-sample pulses at 1 S/s): velk_vm's median wall time, beside the sin+cos
    floor for the first, and the median of its peak resident memory;
  - from pipeline_bench on the 2x10^7 program (median of --runs fresh processes):
    the share of reading, running the threads, rendering and writing, and the
    render loop against as many sin+cos calls alone;
  - for the barrier programs of make_barrier_chain_program.py (chains of 3000,
    12000 and 16000 block threads that release one barrier per sweep, and 10^6
    empty operand lists beside two blocks passing 800 barriers): the median wall
    time and the time per thread;
  - for the programs of make_knots_program.py (65536 samples through 4000, 64000
    and 256000 knots that do not ascend): the median wall time and the time per
    knot;
  - for configurations of 16 MiB (tests/support/config_texts.py): a plain one, the
    ones of each shape whose table searches take the most steps that velk_vm
    accepts, two that make many tables and search nothing (10^6 dotted-key
    tables; the most tables by headers), and one of 600000 dotted keys going
    back in reverse that it refuses:
    the median wall time and peak memory beside the plain one's, each run stopped
    after --config-seconds.
With --compare, the other build runs beside this one, alternating, on the same
programs (for before/after figures), and the ratio other / this is printed;
--quick skips the 10^8-sample program; --only runs the named cases alone (large,
overlap, sampled, dense, pipeline, chain, knots, config).
The figures are printed with their goals, never asserted; a goal that a figure
misses is marked MISSED.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "bench"))

import config_texts  # noqa: E402
import make_barrier_chain_program  # noqa: E402
import make_dense_program  # noqa: E402
import make_knots_program  # noqa: E402
import make_large_program  # noqa: E402
import make_overlap_program  # noqa: E402
import make_sampled_program  # noqa: E402
from bench_options import Parser, add_cpu_option, fail, pinned, positive  # noqa: E402

MIB = 2**20
# GNU time (Debian package "time"): its -f %M is the peak resident memory, in KiB,
# of the process it starts.
TIME = "/usr/bin/time"


def goal(text: str, met: bool) -> str:
    """A goal as printed beside its figure, marked when the figure misses it."""
    return f"(goal {text})" + ("" if met else " MISSED")


def kill_children(pid: int):
    """Kills the processes that `pid` started (the program that /usr/bin/time runs)."""
    try:
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except OSError:
        return
    for child in children:
        try:
            os.kill(int(child), signal.SIGKILL)
        except ProcessLookupError:
            pass


def timed_run(command: list[str], cpu: int, limit: float | None = None,
              statuses=(0,)) -> tuple[float, int, bool]:
    """Wall seconds, the command's peak resident bytes and whether it finished.
    Past `limit` seconds the command is killed and its peak so far is reported;
    an exit status not in `statuses` ends the benchmark."""
    with tempfile.NamedTemporaryFile(prefix="velk-bench-peak-") as report:
        start = time.perf_counter()
        proc = subprocess.Popen(pinned(cpu) + [TIME, "-f", "%M", "-o", report.name] + command,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        finished = True
        try:
            _, stderr = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            finished = False
            kill_children(proc.pid)
            _, stderr = proc.communicate()
        elapsed = time.perf_counter() - start
        if finished and proc.returncode not in statuses:
            fail(f"{command[0]} failed: {stderr.decode(errors='replace').strip()}")
        # The last line; a line before it tells an exit status or signal.
        peak_kib = int(Path(report.name).read_text().split()[-1])
    return elapsed, peak_kib * 1024, finished


def velk_vm_run(binary: Path, work: Path, program: str, cpu: int, limit=None):
    out = work / "out"
    shutil.rmtree(out, ignore_errors=True)
    os.sync()
    result = timed_run([str(binary), "-i", str(work / program), "-c",
                        str(work / "channels.toml"), "-o", str(out)], cpu, limit)
    samples = sum(f.stat().st_size // 8 for f in out.glob("*.f64")) if out.exists() else 0
    shutil.rmtree(out, ignore_errors=True)
    return result, samples


def timed_runs(work, program, builds, floor, runs, cpu):
    """Wall times and peak memory of each build's runs of `program`, alternating, and
    as many runs of the sin+cos floor (none when `floor` is None); the samples written."""
    walls = {name: [] for name in builds}
    peaks = {name: [] for name in builds}
    floors = []
    samples = 0
    for _ in range(runs):
        for name, binary in builds.items():
            (wall, peak, _), samples = velk_vm_run(binary, work, program, cpu)
            walls[name].append(wall)
            peaks[name].append(peak)
        if floor is not None:
            os.sync()
            floors.append(timed_run([str(floor), str(samples)], cpu)[0])
    return walls, peaks, floors, samples


def length_case(label, work, builds, floor, runs, cpu):
    """Median wall time and peak memory of each build beside the sin+cos floor."""
    walls, peaks, floors, samples = timed_runs(work, "large.velk", builds, floor, runs, cpu)
    floor_median = statistics.median(floors)
    print(f"{label}: {samples} samples; sin+cos floor {floor_median:.3f} s "
          f"(medians of {runs} runs)")
    for name in builds:
        wall = statistics.median(walls[name])
        ratio = wall / floor_median
        print(f"  {name:<8} {wall:7.3f} s = {ratio:.2f} x the floor "
              f"{goal('<= 1.3', ratio <= 1.3)}, "
              f"peak memory {statistics.median(peaks[name]) / MIB:.1f} MiB")
    return {name: statistics.median(peaks[name]) for name in builds}


def dense_cases(tmp: Path, builds, floor, runs, cpu):
    """The programs of many short pulses: time beside the floor, and peak memory."""
    # Goals: time (a ratio to the floor) and peak memory (MiB).
    goals = {"drag": (1.5, 160), "two-sample": (None, 218)}
    for kind, label in (("drag", "4 x 10^5 short DRAG pulses"),
                        ("two-sample", "10^6 two-sample pulses")):
        work = tmp / f"dense-{kind}"
        work.mkdir()
        make_dense_program.build(kind).write(work / "dense.velk")
        make_dense_program.write_channels(work / "channels.toml", kind)
        walls, peaks, floors, samples = timed_runs(work, "dense.velk", builds,
                                                   floor if kind == "drag" else None, runs, cpu)
        size = (work / "dense.velk").stat().st_size
        shutil.rmtree(work)
        floor_median = statistics.median(floors) if floors else None
        print(f"{label} ({size} byte program, {samples} samples"
              + (f", sin+cos floor {floor_median:.3f} s" if floor_median else "")
              + f"; medians of {runs} runs):")
        time_goal, memory_goal = goals[kind]
        for name in builds:
            wall = statistics.median(walls[name])
            peak = statistics.median(peaks[name])
            ratio = ""
            if floor_median:
                ratio = f" = {wall / floor_median:.2f} x the floor"
                if time_goal is not None:
                    ratio += " " + goal(f"<= {time_goal}", wall / floor_median <= time_goal)
            print(f"  {name:<8} {wall:7.3f} s{ratio}, peak memory {peak / MIB:.1f} MiB "
                  f"{goal(f'<= {memory_goal}', peak <= memory_goal * MIB)}")


def run_pipeline(binary: Path, work: Path, cpu: int) -> dict[str, float]:
    out = work / "pipeline-out"
    shutil.rmtree(out, ignore_errors=True)
    os.sync()
    proc = subprocess.run(pinned(cpu) + [str(binary), str(work / "large.velk"),
                                         str(work / "channels.toml"), str(out)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        fail(f"{binary} failed: {proc.stderr.strip()}")
    text = proc.stdout
    shutil.rmtree(out, ignore_errors=True)
    return {name: float(value) for name, value in (line.split() for line in text.splitlines())}


def wall_medians(work: Path, program: str, builds, runs: int, cpu: int) -> dict[str, float]:
    """The median wall time of each build on one program, runs alternating."""
    walls = {name: [] for name in builds}
    for _ in range(runs):
        for name, binary in builds.items():
            walls[name].append(velk_vm_run(binary, work, program, cpu)[0][0])
    return {name: statistics.median(w) for name, w in walls.items()}


def print_walls(label: str, walls: dict[str, float], units: int, unit: str):
    """One line per build: the median, the time per unit, and the other build's ratio."""
    print(f"  {label}")
    for name, wall in walls.items():
        ratio = f", {wall / walls['velk_vm']:.1f} x velk_vm" if name != "velk_vm" else ""
        print(f"    {name:<8} {wall:8.3f} s = {1e6 * wall / units:8.3f} us per {unit}{ratio}")


def chain_case(tmp: Path, builds, runs: int, cpu: int):
    """The scheduler: its time should follow the threads and barriers, not their product."""
    print(f"barrier programs (make_barrier_chain_program.py; medians of {runs} runs):")
    programs = [(f"chain of {n} block threads", make_barrier_chain_program.build_chain(n), n)
                for n in (3_000, 12_000, 16_000)]
    programs.append(("10^6 empty operand lists, 2 blocks passing 800 barriers",
                     make_barrier_chain_program.build_idle(1_000_000, 800), 1_000_002))
    for label, writer, threads in programs:
        work = tmp / "chain"
        work.mkdir(exist_ok=True)
        size = len(writer.write(work / "chain.velk"))
        make_barrier_chain_program.write_channels(work / "channels.toml")
        print_walls(f"{label} ({size} byte program):",
                    wall_medians(work, "chain.velk", builds, runs, cpu), threads, "thread")
        shutil.rmtree(work)


def knots_case(tmp: Path, builds, runs: int, cpu: int):
    """The sample map with knots that do not ascend: a search per sample that does not
    grow with the knots, so that a run grows with its knots (read, written back into the
    description file, indexed once), not with samples times knots."""
    samples = 65_536
    print(f"sample map of {samples} samples, knots that do not ascend "
          f"(make_knots_program.py; medians of {runs} runs):")
    for knots in (4_000, 64_000, 256_000):
        work = tmp / "knots"
        work.mkdir(exist_ok=True)
        size = len(make_knots_program.build(knots, samples).write(work / "knots.velk"))
        make_knots_program.write_channels(work / "channels.toml")
        print_walls(f"{knots} knots ({size} byte program):",
                    wall_medians(work, "knots.velk", builds, runs, cpu), knots, "knot")
        shutil.rmtree(work)


def config_case(tmp: Path, builds, runs: int, cpu: int, limit: float):
    """toml++ searches lists of tables for keys that go back to earlier tables; the
    configurations it is given are bounded so that those searches cost about as much
    as a plain configuration of the same size."""
    size = 16 * MIB - 32  # fill() ends within a line of it
    steps = config_texts.max_search_steps(size)
    triangle = lambda n: n * (n + 1) // 2  # noqa: E731
    largest = lambda cost: max_where(lambda n: cost(n) <= steps)  # noqa: E731
    rev = largest(triangle)
    channels = largest(lambda n: config_texts.dotted_channels_steps(n))
    taken = largest(lambda n: n + n * (n - 1) // 2)
    chains = size // (len(config_texts.header_chains(1).text) + 4)  # indexes up to 5 digits
    shapes = [
        (f"{rev} dotted keys, then again in reverse", config_texts.dotted_keys_in_reverse(rev)),
        (f"{channels} channels by dotted keys", config_texts.dotted_channels(channels)),
        ("10^6 dotted-key tables, no search",
         config_texts.last_dotted_table_again(1_000_000, 0)),
        ("10^6 dotted-key tables, then keys into the last one",
         config_texts.last_dotted_table_again(1_000_000, steps // 1_000_000)),
        ("4000 dotted-key tables, then keys into the last one",
         config_texts.last_dotted_table_again(4_000, steps // 4_000)),
        ("500000 arrays of tables, then tables in the last one",
         config_texts.last_array_of_tables_again(500_000, steps // 500_000)),
        (f"{taken} header-made tables, then taken in order",
         config_texts.header_made_tables_taken(taken)),
        (f"{chains} headers of 256 new tables each, no search",
         config_texts.header_chains(chains)),
        ("600000 dotted keys, then again in reverse (refused)",
         config_texts.dotted_keys_in_reverse(600_000)),
    ]
    work = tmp / "config"
    work.mkdir()
    (work / "p.velk").write_bytes(b"VELK\x00\x03" + bytes(34))  # no modules
    print(f"configurations of about 16 MiB, limit {steps} search steps (medians of {runs} "
          f"runs, each stopped after {limit:.0f} s):")
    plain_wall = {}
    for label, shape in [("plain keys", config_texts.Shape())] + shapes:
        text = config_texts.fill(shape.text, size)
        text_steps = shape.steps
        (work / "c.toml").write_text(text)
        results = {name: [] for name in builds}
        for _ in range(runs):
            for name, binary in builds.items():
                out = work / "out"
                shutil.rmtree(out, ignore_errors=True)
                os.sync()
                results[name].append(timed_run(
                    [str(binary), "-i", str(work / "p.velk"), "-c", str(work / "c.toml"),
                     "-o", str(out)], cpu, limit, statuses=(0, 1)))
        print(f"  {label} ({len(text)} bytes, {text_steps} steps = "
              f"{text_steps / steps:.2f} x the limit):")
        for name, rs in results.items():
            wall = statistics.median(r[0] for r in rs)
            peak = statistics.median(r[1] for r in rs)
            stopped = sum(not r[2] for r in rs)
            if not plain_wall.get(name):
                plain_wall[name] = wall
                versus = ""
            else:
                ratio = wall / plain_wall[name]
                versus = f" = {ratio:.2f} x plain"
                if text_steps:
                    versus += " " + goal("<= 2", ratio <= 2 and not stopped)
            state = f", {stopped} of {runs} runs stopped" if stopped else ""
            print(f"    {name:<8} {wall:8.3f} s{versus}, peak memory {peak / MIB:.1f} MiB{state}")
    shutil.rmtree(work)


def max_where(fits) -> int:
    """The largest n >= 1 for which fits(n), fits being true up to some n and false after."""
    low, high = 1, 2
    while fits(high):
        low, high = high, high * 2
    while high - low > 1:
        mid = (low + high) // 2
        low, high = (mid, high) if fits(mid) else (low, mid)
    return low


CASES = ("large", "overlap", "sampled", "dense", "pipeline", "chain", "knots", "config")


def case_names(text: str) -> set[str]:
    """The type of --only: case names separated by commas."""
    names = {name.strip() for name in text.split(",")}
    unknown = sorted(names - set(CASES))
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown case {', '.join(unknown)} "
                                         f"(cases: {', '.join(CASES)})")
    return names


def main():
    parser = Parser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=ROOT / "build",
                        help="the build directory measured (default: build/)")
    parser.add_argument("--runs", type=positive(int), default=5,
                        help="whole-process runs per figure, of which the median is printed")
    add_cpu_option(parser, "every process is pinned to")
    parser.add_argument("--compare", type=Path, default=None, metavar="OTHER_VELK_VM",
                        help="another velk_vm to measure beside this build")
    parser.add_argument("--overlap-seconds", type=positive(float), default=60.0,
                        help="when the run of the overlapping pulses is stopped")
    parser.add_argument("--config-seconds", type=positive(float), default=30.0,
                        help="when a run of a configuration is stopped")
    parser.add_argument("--quick", action="store_true", help="skip the 10^8-sample program")
    parser.add_argument("--only", type=case_names, default=set(CASES), metavar="CASE,...",
                        help=f"run these cases alone ({', '.join(CASES)}; default: all)")
    args = parser.parse_args()
    velk_vm = args.build / "velk_vm"
    pipeline = args.build / "bench" / "pipeline_bench"
    floor = args.build / "bench" / "sin_cos_floor"
    for binary in (velk_vm, pipeline, floor):
        if not binary.is_file():
            fail(f"{binary} is missing: scripts/demo or scripts/test builds it in build/")
    if not os.access(TIME, os.X_OK):
        fail(f"{TIME} is missing: install the Debian package time (scripts/bootstrap does)")
    builds = {"velk_vm": velk_vm}
    if args.compare:
        if not (args.compare.is_file() and os.access(args.compare, os.X_OK)):
            fail(f"--compare {args.compare}: not an executable file")
        builds["compare"] = args.compare
    runs = args.runs
    print(f"pinned to CPU {args.cpu}; " + ", ".join(f"{k} = {v}" for k, v in builds.items()))

    only = args.only
    steps = None
    with tempfile.TemporaryDirectory(prefix="velk-bench-") as tmp:
        cases = [("2 x 10^7", 1_000, None)]
        if not args.quick:
            cases.append(("2 x 10^8", 10_000, 1_000))
        if "large" not in only:  # the pipeline needs the smaller program alone
            cases = cases[:1] if "pipeline" in only else []
        peaks = []
        for label, pulse_samples, wave_samples in cases:
            work = Path(tmp) / f"large-{pulse_samples}"
            work.mkdir()
            make_large_program.build(10_000, pulse_samples, wave_samples).write(work / "large.velk")
            make_large_program.write_channels(work / "channels.toml")
            if "large" in only:
                peaks.append(length_case(label, work, builds, floor, runs, args.cpu))
        if len(peaks) == 2:
            ratio = peaks[1]["velk_vm"] / peaks[0]["velk_vm"]
            met = peaks[1]["velk_vm"] <= 64 * MIB and ratio <= 1.1
            print(f"peak memory, 10^8 against 10^7 samples per channel: {ratio:.2f} "
                  f"{goal('at most 64 MiB, within 10 %', met)}")

        if "overlap" in only:
            work = Path(tmp) / "overlap"
            work.mkdir()
            make_overlap_program.build(40, 1 << 23).write(work / "overlap.velk")
            make_overlap_program.write_channels(work / "channels.toml")
            size = (work / "overlap.velk").stat().st_size
            print(f"40 overlapping pulses of 2^23 samples ({size} byte program), each run "
                  f"stopped after {args.overlap_seconds:.0f} s (medians of {runs} runs):")
            results = {name: [] for name in builds}
            for _ in range(runs):
                for name, binary in builds.items():
                    results[name].append(velk_vm_run(binary, work, "overlap.velk", args.cpu,
                                                     args.overlap_seconds)[0])
            for name, runs_of_build in results.items():
                wall = statistics.median(r[0] for r in runs_of_build)
                peak = statistics.median(r[1] for r in runs_of_build)
                stopped = sum(not r[2] for r in runs_of_build)
                state = f"{wall:.1f} s" + (f", {stopped} of {runs} runs stopped" if stopped else "")
                print(f"  {name:<8} peak memory {peak / MIB:.1f} MiB "
                      f"{goal('< 512', peak < 512 * MIB)}, {state}")

        if "sampled" in only:
            print(f"64 MB programs of one sampled waveform (peak memory, medians of {runs} runs):")
            for kind, count in (("complex128", 4_000_000), ("f64", 8_000_000)):
                work = Path(tmp) / f"sampled-{kind}"
                work.mkdir()
                make_sampled_program.build(kind, count).write(work / "sampled.velk")
                make_sampled_program.write_channels(work / "channels.toml")
                sampled_peaks = {name: [] for name in builds}
                for _ in range(runs):
                    for name, binary in builds.items():
                        run = velk_vm_run(binary, work, "sampled.velk", args.cpu)
                        sampled_peaks[name].append(run[0][1])
                shutil.rmtree(work)
                for name, peaks_of_build in sampled_peaks.items():
                    peak = statistics.median(peaks_of_build)
                    print(f"  {kind:<10} {name:<8} {peak / MIB:6.1f} MiB "
                          f"{goal('< 140', peak < 140 * MIB)}")

        if "dense" in only:
            dense_cases(Path(tmp), builds, floor, runs, args.cpu)

        if "pipeline" in only:
            work = Path(tmp) / "large-1000"
            samples = [run_pipeline(pipeline, work, args.cpu) for _ in range(runs)]
            steps = {k: statistics.median(s[k] for s in samples) for k in samples[0]}

        if "chain" in only:
            chain_case(Path(tmp), builds, runs, args.cpu)
        if "knots" in only:
            knots_case(Path(tmp), builds, runs, args.cpu)
        if "config" in only:
            config_case(Path(tmp), builds, runs, args.cpu, args.config_seconds)

    if steps is not None:
        print_steps(steps, runs)


def print_steps(steps: dict[str, float], runs: int):
    """The steps of the pipeline_bench runs, and the render loop against sin + cos."""
    timed = ["read", "threads", "render", "write"]
    whole = sum(steps[k] for k in timed)
    print(f"steps of the 2 x 10^7 program (pipeline_bench, median of {runs} fresh "
          f"processes; {int(steps['pulses'])} pulses):")
    for k in timed:
        print(f"  {k:<9} {steps[k]:8.3f} s  {100 * steps[k] / whole:5.1f} %")
    print(f"render / sin+cos:        {steps['render'] / steps['sin_cos']:.3f} "
          f"({int(steps['mixed_samples'])} mixed samples, sin+cos alone {steps['sin_cos']:.3f} s; "
          f"rendering includes the envelopes, the map and the filter)")


if __name__ == "__main__":
    main()
