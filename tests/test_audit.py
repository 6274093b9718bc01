"""The lifetime audit of the sources: every borrowed reference or raw pointer held across a
call that can run Python code or allocate has a recorded verdict (tools/lifetimes)."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_every_holding_across_a_call_out_has_a_verdict():
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "lifetimes")],
                          capture_output=True, text=True, timeout=120)
    lines = done.stdout.splitlines()
    # Each holding without a verdict is printed on the line before its "NO VERDICT".
    unclassified = [lines[i - 1] for i, line in enumerate(lines) if line.strip() == "NO VERDICT"]
    stale = [line for line in lines if line.startswith("stale verdict:")]
    assert done.returncode == 0, "\n".join(unclassified + stale) or done.stderr
