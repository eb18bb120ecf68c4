"""Chains of zaradu.macro's generators of any length, each holding the one made before it:
freeing the last one frees them all, one from the other, in C stack that does not grow with
the chain's length, on every interpreter."""

import subprocess
import sys

import pytest


# Each generator holds the one made before it; freeing the last frees them all, each from
# the one before, however long the chain. Run in a process of its own: a chain that took
# C stack in proportion to its length would end it.
CHAIN_SETUP = """
import gc, sys, warnings, weakref
with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)  # a free-threaded interpreter's: the GIL is turned on
    import zaradu.macro as M
from zaradu.libs import std

class Bottom(list):
    pass

n = int(sys.argv[1])
bottom = Bottom()
gone = weakref.ref(bottom)
"""

CHAINS = {
    "reduceVirtualZ(g, None)": """
g = bottom
for _ in range(n):
    g = M.reduceVirtualZ(g, None)
""",
    "extend_macro(g, lib)": """
g = bottom
for _ in range(n):
    g = M.extend_macro(g, std)
""",
    # started, each suspended in its handler (no rule for X), linked through `lib`
    "reduceVirtualZ(prog, g) in its handler": """
g = bottom
for _ in range(n):
    g = M.reduceVirtualZ([("X", 0)], g)
    assert next(g) == ("X", 0)
""",
}


@pytest.mark.parametrize("name", CHAINS)
@pytest.mark.parametrize("collected", [False, True], ids=["refcount", "cycle"])
def test_a_long_chain_of_generators_is_freed(name, collected):
    # Freed by its last reference, or by the collector as one cycle through the chain.
    tail = "bottom.append(g)\ndel g, bottom\ngc.collect()\n" if collected else "del g, bottom\n"
    code = CHAIN_SETUP + "gc.disable()\n" + CHAINS[name] + tail + "print(gone() is None)\n"
    r = subprocess.run([sys.executable, "-c", code, "200000"], capture_output=True, text=True, timeout=600)
    assert (r.returncode, r.stdout, r.stderr) == (0, "True\n", "")
