#!/usr/bin/env python3
"""Fails when an include or a library link runs upward or in a circle.

Every folder below is one layer (one CMake library). A production source may
include headers of its own folder and of the layers its folder stands on;
above the engine, only the engine's public headers (engine/public_headers.txt),
and no public header may reach, through its own includes, an engine header
that is not public. Test sources (*_test.cc, testing/, tests/) may also
include the testing library and any engine header, since they set up their
scenes through the engine itself.

Usage: tools/check_layers.py [ROOT]   (prints each violation; exit 1 if any)
"""
import os
import re
import sys

# Each layer and the layers it stands on directly.
LAYERS = {
    "platform/interrupt": [],
    "platform/codepage": [],
    "platform/heap": [],
    "platform/dos": ["platform/interrupt", "platform/codepage"],
    "platform/textfile": ["platform/dos"],
    "platform/console": ["platform/codepage", "platform/interrupt"],
    "platform": ["platform/textfile", "platform/console", "platform/heap"],
    "engine/core": ["platform/textfile", "platform/heap"],
    "engine/data": ["engine/core"],
    "engine/pager": ["engine/data"],
    "engine/btree": ["engine/pager"],
    "engine/check": ["engine/btree"],
    "engine/isam": ["engine/btree"],
    "engine": ["engine/isam"],
    "host": ["engine"],
    "rebuild": ["engine"],
    "frontend": ["rebuild", "host", "platform"],
    "tools": ["host"],
    "examples": ["engine"],
    "bench": ["checker"],
    "checker": ["frontend", "engine/check"],
    "dump": ["frontend"],
    "testing": ["tools", "checker"],
    "tests": ["testing"],
    "fuzz": ["testing"],
}

ABOVE_ENGINE = {"host", "rebuild", "frontend", "tools", "bench", "checker", "dump", "examples"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ADD_LIBRARY = re.compile(r"add_library\(\s*(\w+)")
LINK = re.compile(r"target_link_libraries\(\s*(\w+)\s+(?:PUBLIC|PRIVATE|INTERFACE)?([^)]*)\)", re.S)


def public_headers(root):
    """The engine's public headers, as engine/public_headers.txt lists them."""
    with open(os.path.join(root, "engine", "public_headers.txt"), encoding="utf-8") as f:
        lines = (line.strip() for line in f)
        return {line for line in lines if line and not line.startswith("#")}


def includes_of(root, header):
    """The project headers a header includes directly (none when it is missing)."""
    path = os.path.join(root, header)
    if not os.path.isfile(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [m.group(1) for m in map(INCLUDE.match, f) if m and layer_of(m.group(1))]


def check_public_closure(root, public):
    """No public header reaches a header outside the public set."""
    problems = []
    for header in sorted(public):
        if not os.path.isfile(os.path.join(root, header)):
            problems.append(f"engine/public_headers.txt: {header} does not exist")
            continue
        seen, stack = set(), [(header, [header])]
        while stack:
            current, trail = stack.pop()
            for target in includes_of(root, current):
                if target in seen:
                    continue
                seen.add(target)
                if target not in public:
                    problems.append(f"{header}: reaches {target}, not a public header "
                                    f"({' -> '.join(trail + [target])})")
                    continue
                stack.append((target, trail + [target]))
    return problems


def below(layer):
    """Every layer the given one stands on, directly or not."""
    seen, stack = set(), list(LAYERS[layer])
    while stack:
        current = stack.pop()
        if current not in seen:
            seen.add(current)
            stack.extend(LAYERS[current])
    return seen


def layer_of(path):
    """The innermost layer folder holding a repository path, or None."""
    parts = path.split("/")
    for n in range(len(parts) - 1, 0, -1):
        folder = "/".join(parts[:n])
        if folder in LAYERS:
            return folder
    return None


def is_test(path):
    name = os.path.basename(path)
    return (name.endswith("_test.cc") or name.startswith("fake_") or
            path.startswith("testing/") or path.startswith("tests/"))


def check_cycles():
    problems, state = [], {}

    def visit(layer, trail):
        if state.get(layer) == "done":
            return
        if state.get(layer) == "open":
            problems.append("layers in a circle: " + " -> ".join(trail + [layer]))
            return
        state[layer] = "open"
        for dep in LAYERS[layer]:
            visit(dep, trail + [layer])
        state[layer] = "done"

    for layer in LAYERS:
        visit(layer, [])
    return problems


def allowed(source_layer, target_layer):
    return target_layer == source_layer or target_layer in below(source_layer) or (
        # A parent folder's library holds its subfolders (platform/).
        source_layer.startswith(target_layer + "/"))


def check_includes(root, public):
    problems = []
    for folder, _, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder.startswith((".", "build")):
            continue
        for name in files:
            if not name.endswith((".cc", ".h")):
                continue
            path = os.path.normpath(os.path.join(rel_folder, name))
            source = layer_of(path)
            if source is None:
                continue
            with open(os.path.join(root, path), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = m.group(1)
                    target = layer_of(header)
                    if target is None:
                        continue
                    where = f"{path}:{number}: includes {header}"
                    if is_test(path):
                        if target.startswith(("engine", "testing", "tests")) or allowed(source, target):
                            continue
                        problems.append(f"{where} (a layer above the test's)")
                    elif not allowed(source, target):
                        problems.append(f"{where} ({target} is not below {source})")
                    elif source in ABOVE_ENGINE and target.startswith("engine") and \
                            header not in public:
                        problems.append(f"{where} (not a public engine header)")
    return problems


def check_links(root):
    """Each library links only libraries of the layers below its folder."""
    folder_of_library, links = {}, []
    for folder, _, files in os.walk(root):
        rel_folder = os.path.normpath(os.path.relpath(folder, root))
        if rel_folder.startswith((".", "build")) or "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
        for library in ADD_LIBRARY.findall(text):
            folder_of_library[library] = rel_folder
        for target, libraries in LINK.findall(text):
            links.append((rel_folder, target, libraries.split()))
    problems = []
    for rel_folder, target, libraries in links:
        if target not in folder_of_library:
            continue  # an executable or a test
        source = layer_of(folder_of_library[target] + "/x")
        for library in libraries:
            if library not in folder_of_library:
                continue
            dest = layer_of(folder_of_library[library] + "/x")
            if source and dest and not allowed(source, dest):
                problems.append(f"{rel_folder}/CMakeLists.txt: {target} links {library} "
                                f"({dest} is not below {source})")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    public = public_headers(root)
    problems = (check_cycles() + check_includes(root, public) + check_public_closure(root, public) +
                check_links(root))
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} violation(s)")
        return 1
    print("layering: no include or link runs upward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
