#!/usr/bin/env python3
"""Prints the module graph of src/ (from #include lines) and fails on a cycle, on an edge the
layering does not allow, or on a weak symbol. docs/architecture.md explains the layers."""
import pathlib
import re
import sys

# Who may include whom. Anything not listed here is a layering fault.
ALLOWED = {
    "core": set(),
    "algo": set(),
    "net": {"core", "algo"},
    "fee": {"net", "core", "algo"},
    "monitor": {"fee", "net", "core", "algo"},
    "cpu": {"monitor", "fee", "net", "core", "algo"},
    "gpu": {"monitor", "fee", "net", "core", "algo"},
    "app": {"cpu", "gpu", "monitor", "fee", "net", "core", "algo"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)
WEAK = re.compile(r"__attribute__\s*\(\(\s*weak|#\s*pragma\s+weak")


def find_cycle(graph):
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    modules = sorted(p.name for p in root.iterdir() if p.is_dir())
    graph = {m: set() for m in modules}
    where = {}
    faults = []
    for module in modules:
        for path in sorted((root / module).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".c", ".cu", ".cuh", ".in"):
                continue
            text = path.read_text(errors="replace")
            if WEAK.search(text):
                faults.append(f"weak symbol in {path.relative_to(root.parent)}")
            for target in INCLUDE.findall(text):
                if target == module or target not in graph:
                    continue
                graph[module].add(target)
                where.setdefault((module, target), str(path.relative_to(root.parent)))

    print("module graph (module -> modules it includes):")
    for module in modules:
        print(f"  {module:8} -> {', '.join(sorted(graph[module])) or '-'}")

    for module in modules:
        if module not in ALLOWED:
            faults.append(f"module {module} has no place in the layering (add it to ALLOWED)")
            continue
        for target in sorted(graph[module] - ALLOWED[module]):
            faults.append(f"{module} must not include {target} (first seen in {where[(module, target)]})")
    cycle = find_cycle(graph)
    if cycle:
        faults.append("cycle: " + " -> ".join(cycle))

    for fault in faults:
        print("layering: " + fault)
    print("layering: " + ("FAILED" if faults else "ok"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
