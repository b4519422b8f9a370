#!/usr/bin/env python3
"""The layering check: a clean tree passes; a forbidden edge, a cycle and a weak symbol each fail
with a line that names them."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layering.py"


def run(files):
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp) / "src"
        for module in ("core", "algo", "net", "fee", "monitor", "cpu", "gpu", "app"):
            (src / module).mkdir(parents=True)
        for name, text in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


def expect(name, files, code, *needles):
    rc, out = run(files)
    ok = rc == code and all(n in out for n in needles)
    print(("ok  " if ok else "FAIL") + " " + name)
    if not ok:
        print(out)
    return ok


results = [
    expect("clean tree passes", {
        "net/session.cpp": '#include "core/log.h"\n#include "algo/targets.h"\n',
        "fee/window.cpp": '#include "net/work.h"\n',
        "app/main.cpp": '#include "cpu/miner.h"\n#include "fee/window.h"\n',
    }, 0, "net      -> algo, core", "layering: ok"),
    expect("net including fee fails", {
        "net/submit.cpp": '#include "fee/fee_window.h"\n',
    }, 1, "net must not include fee (first seen in src/net/submit.cpp)", "layering: FAILED"),
    expect("core including anything fails", {
        "core/startup.cpp": '  #  include "cpu/miner.h"\n',
    }, 1, "core must not include cpu"),
    expect("a cycle is named", {
        "fee/a.h": '#include "cpu/b.h"\n',
        "cpu/b.h": '#include "fee/a.h"\n',
    }, 1, "cycle: cpu -> fee -> cpu"),
    expect("a weak symbol fails", {
        "monitor/api.cpp": "__attribute__((weak)) int gpu_count() { return 0; }\n",
    }, 1, "weak symbol in src/monitor/api.cpp"),
    expect("an unknown module fails", {
        "xelis/node.cpp": '#include "core/log.h"\n',
    }, 1, "module xelis has no place in the layering"),
]
passed = sum(results)
print(f"{passed} passed, {len(results) - passed} failed")
sys.exit(0 if all(results) else 1)
