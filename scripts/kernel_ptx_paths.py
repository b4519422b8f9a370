#!/usr/bin/env python3
"""Instruction counts along paths of a PTX function, for scripts/kernel_report.sh.

  kernel_ptx_paths.py FILE.ptx loop KERNEL   the innermost loop of KERNEL that calls the transform
      term: "instructions elements plain_path plain_fp64" -- all PTX instructions of the loop, its
      elements (one transform call each), and per element the PTX instructions and FP64 arithmetic
      instructions of the longest path through the loop that takes no transform call (the plain
      path with its running sum and Z test).
  kernel_ptx_paths.py FILE.ptx fp64 FUNCTION  "fp64_max instructions_max" of the longest path
      through FUNCTION by FP64 arithmetic instructions (loops taken once).
"""
import re
import sys

# Operations that run on the double-precision unit (or convert to or from doubles) when their type
# is f64; loads, stores, moves and selects of f64 registers are not arithmetic.
FP64_OPS = {"add", "sub", "mul", "fma", "div", "sqrt", "rcp", "rsqrt", "neg", "abs", "min", "max",
            "setp", "cvt", "testp"}


def body_of(lines, name):
    start = next(i for i, l in enumerate(lines)
                 if re.match(r"^\.(visible \.entry|func)\s.*\b" + re.escape(name) + r"\(", l)
                 or re.match(r"^\.(visible \.entry|func)\s+" + re.escape(name) + r"\(", l))
    # the body starts at the first "{" line after the signature
    open_at = next(i for i in range(start, len(lines)) if lines[i].strip() == "{")
    end = next(i for i in range(open_at + 1, len(lines)) if lines[i].startswith("}"))
    return lines[open_at + 1:end]


def opcode(stmt):
    parts = stmt.split()
    if parts[0].startswith("@"):
        parts = parts[1:]
    return parts[0] if parts else ""


def is_fp64_arith(stmt):
    op = opcode(stmt)
    return ".f64" in op and op.split(".")[0] in FP64_OPS


def statements(lines):
    """(label or None, statement) pairs; call sequences count as one instruction."""
    out = []
    depth = 0
    for line in lines:
        s = line.strip()
        m = re.match(r"^(\$L__\w+):", s)
        if m:
            out.append((m.group(1), None))
            continue
        if s.startswith("{"):
            depth += 1
            continue
        if s.startswith("}"):
            depth -= 1
            continue
        if s.startswith("call"):
            out.append((None, "call;"))  # the callee's name follows on its own line
            continue
        if not s.endswith(";") and re.match(r"^[_A-Za-z]\w*,?$", s):
            if out and out[-1][1] == "call;":
                out[-1] = (None, "call " + s.rstrip(",") + ";")
            continue
        if not s or s.startswith(("//", ".", "(", ")")) or not s.endswith(";"):
            continue
        if s.startswith(("param", ")")):
            continue
        out.append((None, s))
    return out


def blocks(stmts):
    """Basic blocks: [label, [statements], successors by label or index]."""
    result = []
    current = {"label": None, "body": []}
    for label, s in stmts:
        if label is not None:
            if current["body"] or current["label"] is not None:
                result.append(current)
            current = {"label": label, "body": []}
            continue
        current["body"].append(s)
        op = opcode(s)
        if op.startswith("bra") or op.startswith("ret"):
            result.append(current)
            current = {"label": None, "body": []}
    if current["body"] or current["label"] is not None:
        result.append(current)
    index = {b["label"]: i for i, b in enumerate(result) if b["label"]}
    for i, b in enumerate(result):
        succ = []
        last = b["body"][-1] if b["body"] else ""
        op = opcode(last) if last else ""
        m = re.search(r"\bbra(?:\.uni)?\s+(\$L__\w+);", last) if last else None
        if m:
            succ.append(index[m.group(1)])
            if last.startswith("@") and i + 1 < len(result):
                succ.append(i + 1)
        elif not op.startswith("ret") and i + 1 < len(result):
            succ.append(i + 1)
        b["succ"] = succ
    return result


def longest(bs, first, last, weight, allowed):
    """Largest total weight over forward paths first..last through allowed blocks."""
    best = {first: weight(bs[first])}
    for i in range(first, last + 1):
        if i not in best or not allowed(bs[i]):
            continue
        for j in bs[i]["succ"]:
            if first < j <= last and j > i and allowed(bs[j]):
                w = best[i] + weight(bs[j])
                if w > best.get(j, -1):
                    best[j] = w
    return best.get(last, 0)


def loop_report(lines, kernel):
    bs = blocks(statements(body_of(lines, kernel)))
    index = {b["label"]: i for i, b in enumerate(bs) if b["label"]}
    loops = []
    for i, b in enumerate(bs):
        for j in b["succ"]:
            if j <= i:
                loops.append((j, i))
    calls = lambda b: sum("transform_term" in s for s in b["body"])
    best = None
    for lo, hi in loops:
        n = sum(calls(bs[k]) for k in range(lo, hi + 1))
        if n and (best is None or hi - lo < best[1] - best[0]):
            best = (lo, hi, n)
    if best is None:
        return "- - - -"
    lo, hi, n = best
    total = sum(len(bs[k]["body"]) for k in range(lo, hi + 1))
    no_call = lambda b: calls(b) == 0
    plain = longest(bs, lo, hi, lambda b: len(b["body"]), no_call)
    fp64 = longest(bs, lo, hi, lambda b: sum(is_fp64_arith(s) for s in b["body"]), no_call)
    return "%d %d %.1f %.1f" % (total, n, plain / n, fp64 / n)


def fp64_report(lines, function):
    bs = blocks(statements(body_of(lines, function)))
    fp = lambda b: sum(is_fp64_arith(s) for s in b["body"])
    ends = [i for i, b in enumerate(bs) if b["body"] and opcode(b["body"][-1]).startswith("ret")]
    last = ends[-1] if ends else len(bs) - 1
    # every return block reaches the end through the graph's forward order
    best = 0
    total = 0
    for end in ends or [last]:
        best = max(best, longest(bs, 0, end, fp, lambda b: True))
        total = max(total, longest(bs, 0, end, lambda b: len(b["body"]), lambda b: True))
    return "%d %d" % (best, total)


def main():
    lines = open(sys.argv[1]).read().splitlines()
    mode, name = sys.argv[2], sys.argv[3]
    print(loop_report(lines, name) if mode == "loop" else fp64_report(lines, name))


if __name__ == "__main__":
    main()
