#!/usr/bin/env python3
"""Compares the mining-OS stats scripts' JSON with the miner's own API replies.

check_stats.py PORT HIVE_DIR MMP_DIR [EXPECT_JSON]
Reads summary and gpus from the API, runs h-stats.sh and mmp-stats.sh, reads the API again. Every
value the scripts print must be the API's value of the reading before or of the reading after (the
hashrates move once a second, the share counts with each share); the uptime must lie between the
two. EXPECT_JSON pins device values the test knows ({"temp": [...], "fan": [...],
"bus_numbers": [...]}).
"""
import json
import os
import socket
import subprocess
import sys
import time


def ask(port, command):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(command.encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.split(b"\0")[0].decode()


def records(text):
    out = []
    for record in text.split("|"):
        if record:
            out.append(dict(field.split("=", 1) for field in record.split(";")))
    return out


def snapshot(port):
    summary = records(ask(port, "summary"))[0]
    gpus = records(ask(port, "gpus"))
    return summary, gpus


def run(script, port):
    env = dict(os.environ, VEK_API_PORT=str(port))
    return subprocess.run(["bash", script, "1", "/dev/null"], env=env, capture_output=True, text=True,
                          timeout=20, check=True).stdout


def expected_devices(summary, gpus):
    devices = []
    if int(summary["CPUS"]) > len(gpus):
        devices.append((float(summary["KHS"]), round(float(summary["TEMP"])), 0, None))
    for g in gpus:
        bus = int(g["BUSID"].split(":")[-2], 16) if g.get("BUSID") else None
        devices.append((float(g["KHS"]), int(g["TEMP"]), int(g["FAN"]), bus))
    return devices


def check(before, after, hive_out, mmp_out, expect):
    try:
        khs_line, stats_line = hive_out.strip().split("\n")
        hive = json.loads(stats_line)
        mmp = json.loads(mmp_out)
    except ValueError as error:
        return [f"the scripts' output does not parse: {error}"]
    readings = [before, after]
    problems = []

    def same(what, got, want_of):
        """got must equal want_of(reading) for the reading before or the one after."""
        wants = [want_of(*r) for r in readings]
        if got not in wants:
            problems.append(f"{what}: script {got!r}, API {wants[0]!r} then {wants[1]!r}")

    def column(i):
        return lambda s, g: [d[i] for d in expected_devices(s, g)]

    def has_cpu(s, g):
        return int(s["CPUS"]) > len(g)

    same("hive hs", hive["hs"], column(0))
    same("hive temp", hive["temp"], column(1))
    same("hive fan", hive["fan"], column(2))
    same("hive bus_numbers", hive["bus_numbers"], column(3))
    same("hive ar", hive["ar"], lambda s, g: [int(s["ACC"]), int(s["REJ"])])
    same("hive algo", hive["algo"], lambda s, g: s["ALGO"])
    same("hive ver", hive["ver"], lambda s, g: s["VER"])
    same("hive hs_units", hive["hs_units"], lambda s, g: "khs")
    if not int(before[0]["UPTIME"]) <= hive["uptime"] <= int(after[0]["UPTIME"]):
        problems.append(f"hive uptime {hive['uptime']} outside the API's {before[0]['UPTIME']}..{after[0]['UPTIME']}")
    if abs(float(khs_line) - sum(hive["hs"])) > 1e-6:
        problems.append(f"khs {khs_line} is not the sum of {hive['hs']}")
    same("mmp busid", mmp["busid"], lambda s, g: ["cpu" if i == 0 and has_cpu(s, g) else d[3]
                                                   for i, d in enumerate(expected_devices(s, g))])
    same("mmp hash", mmp["hash"], column(0))
    same("mmp air", mmp["air"], lambda s, g: [s["ACC"], "0", s["REJ"]])
    same("mmp units", mmp["units"], lambda s, g: "khs")
    same("mmp miner_version", mmp["miner_version"], lambda s, g: s["VER"])
    for key, want in expect.items():
        if hive[key] != want:
            problems.append(f"{key}: script {hive[key]!r}, the test's devices {want!r}")
    if sum(hive["hs"]) <= 0:
        problems.append("the miner reports no hashrate yet")
    if hive["ar"][0] < 1:
        problems.append("no accepted share yet")
    return problems


def main():
    port, hive_dir, mmp_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    expect = json.loads(sys.argv[4]) if len(sys.argv) > 4 else {}
    for _ in range(5):
        before = snapshot(port)
        hive_out = run(os.path.join(hive_dir, "h-stats.sh"), port)
        mmp_out = run(os.path.join(mmp_dir, "mmp-stats.sh"), port)
        after = snapshot(port)
        problems = check(before, after, hive_out, mmp_out, expect)
        if not problems:
            print("stats match the API:", hive_out.strip().split("\n")[1])
            return 0
        time.sleep(0.5)
    print("\n".join(problems), file=sys.stderr)
    print("API before:", before, "\nAPI after:", after, file=sys.stderr)
    print("h-stats.sh:", hive_out, "mmp-stats.sh:", mmp_out, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
