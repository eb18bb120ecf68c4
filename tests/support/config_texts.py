"""Configuration texts whose keys make toml++ search its lists of tables, with the
steps those searches take (one per list element compared, or moved when an entry
is removed) line by line, and plain texts of a given size that make it search
nothing. The steps follow from how toml++ 3.3 keeps its lists; velk_vm refuses a
configuration of `size` bytes whose steps go past max_search_steps(size)."""

import re
from dataclasses import dataclass, field
from pathlib import Path

CHANNEL = "[channels.A]\nsample_rate = 1000000000\n"


def _limit_constant(name: str) -> int:
    header = Path(__file__).resolve().parents[2] / "src" / "toml_limits.hpp"
    return int(re.search(rf"\b{name} = (\d+);", header.read_text()).group(1))


SEARCH_STEPS_BASE = _limit_constant("kConfigSearchStepsBase")
SEARCH_STEPS_PER_BYTE = _limit_constant("kConfigSearchStepsPerByte")


def max_search_steps(size: int) -> int:
    """The steps a configuration of `size` bytes may take (max_config_search_steps)."""
    return SEARCH_STEPS_BASE + SEARCH_STEPS_PER_BYTE * size


@dataclass
class Shape:
    """Lines of a configuration, and the searches of each: (line index, column of
    the key segment searched for, steps), in the order toml++ makes them."""
    lines: list[str] = field(default_factory=list)
    searches: list[tuple[int, int, int]] = field(default_factory=list)

    def add(self, line: str, *searches: tuple[int, int]):
        for column, steps in searches:
            self.searches.append((len(self.lines), column, steps))
        self.lines.append(line)

    @property
    def text(self) -> str:
        return "".join(self.lines)

    @property
    def steps(self) -> int:
        return sum(steps for _, _, steps in self.searches)

    def past(self, limit: int) -> tuple[int, int, str]:
        """Where the steps go past `limit`: the line number and column of the key
        segment, and the line."""
        total = 0
        for index, column, steps in self.searches:
            total += steps
            if total > limit:
                return index + 1, column, self.lines[index].rstrip("\n")
        raise ValueError(f"{total} steps stay within {limit}")


def dotted_keys_in_reverse(n: int) -> Shape:
    """`pI.x = 1` for I = 1..n, then `pI.y = 1` for I = n..1: the search for pI
    compares I tables."""
    shape = Shape()
    for i in range(1, n + 1):
        shape.add(f"p{i}.x = 1\n")
    for i in range(n, 0, -1):
        shape.add(f"p{i}.y = 1\n", (1, i))
    return shape


def dotted_channels(n: int, rate: int = 48000, count: int = 1000) -> Shape:
    """n channels `chI`, each given by two dotted keys under `channels`: each key
    but the first compares `channels`, first in the list, and the second key of
    chI compares I + 1 tables to find chI."""
    shape = Shape()
    for i in range(1, n + 1):
        shape.add(f"channels.ch{i}.sample_rate = {rate}\n", *([(1, 1)] if i > 1 else []))
        shape.add(f"channels.ch{i}.sample_count = {count}\n", (1, 1), (10, i + 1))
    return shape


def dotted_channels_steps(n: int) -> int:
    """dotted_channels(n).steps, without writing the text."""
    return (2 * n - 1) + n * (n + 1) // 2 + n


def last_dotted_table_again(tables: int, keys: int) -> Shape:
    """`dI.x = 1` for I = 1..tables, then `keys` more keys into the last of them:
    each compares every table of the list."""
    shape = Shape()
    for i in range(1, tables + 1):
        shape.add(f"d{i}.x = 1\n")
    for k in range(keys):
        shape.add(f"d{tables}.y{k} = 1\n", (1, tables))
    return shape


def last_array_of_tables_again(arrays: int, headers: int) -> Shape:
    """`[[tI]]` for I = 1..arrays, then `headers` tables `[tN.yK]` in the last of
    them: each compares every array of the list."""
    shape = Shape()
    for i in range(1, arrays + 1):
        shape.add(f"[[t{i}]]\n")
    for k in range(headers):
        shape.add(f"[t{arrays}.y{k}]\n", (2, arrays))
    return shape


def header_made_tables_taken(n: int) -> Shape:
    """`[aI.x]` for I = 1..n, then `[aI]` for I = 1..n: each finds aI first in the
    list of header-made tables and moves the n - I after it up."""
    shape = Shape()
    for i in range(1, n + 1):
        shape.add(f"[a{i}.x]\n")
    for i in range(1, n + 1):
        shape.add(f"[a{i}]\n", (2, 1 + n - i))
    return shape


def header_chains(n: int, segments: int = 256) -> Shape:
    """n table headers `[xI.a.a. ... .a]` of `segments` segments each: every
    segment makes a new table, and nothing is searched."""
    shape = Shape()
    chain = ".a" * (segments - 1)
    for i in range(n):
        shape.add(f"[x{i}{chain}]\n")
    return shape


def fill(text: str, size: int) -> str:
    """`text`, then the table of channel A with plain keys up to `size` bytes (or
    just over, by less than a line)."""
    text += CHANNEL
    lines, i = [text], 0
    left = size - len(text)
    while left > 0:
        line = f"k{i} = {i}\n"
        lines.append(line)
        left -= len(line)
        i += 1
    return "".join(lines)


def plain(size: int) -> str:
    """Channel A and plain keys: no search at all."""
    return fill("", size)
