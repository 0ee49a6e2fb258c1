#!/usr/bin/python3
"""Checks that the toolkit's CMake dependency lists are its includes.

Each folder toolkit/<area>/ declares its library with
kaldi_area(<area> DEPENDS <area>... LIBS <lib>...), and toolkit/CMakeLists.txt
lists the areas from the bottom up. This script fails, naming the offending
file and line, when
  - a file of an area includes "<other>/..." and <other> is neither in the
    area's DEPENDS nor below one of them (through their DEPENDS);
  - an area names in DEPENDS an area that none of its files includes;
  - an area depends on itself or on an area that comes after it in the order;
  - a file includes <fst/...>, <cblas.h> or <lapacke.h> and the area reaches
    no library providing it (LIBS openfst, blas_lapack, of the area or of one
    below it), or names that library in LIBS without including it;
  - a folder is missing from the order, or the order names a folder that has
    sources but no kaldi_area.

Usage: /usr/bin/python3 scripts/check-deps.py [REPOSITORY_ROOT]
"""

import os
import re
import sys

# The outside libraries whose use shows in the includes; other LIBS entries
# (Threads::Threads) are not checked.
LIBRARY_INCLUDES = {
    "openfst": re.compile(r'^\s*#\s*include\s*<fst/'),
    "blas_lapack": re.compile(r'^\s*#\s*include\s*<(cblas|lapacke)\.h>'),
}
AREA_INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]*"')
SOURCE_SUFFIXES = (".h", ".cc")


def strip_cmake_comments(text):
    """text with each comment blanked out, offsets unchanged."""
    return re.sub(r'#[^\n]*', lambda m: " " * len(m.group(0)), text)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def read_order(toolkit, errors):
    """The area list of toolkit/CMakeLists.txt: (names, line of each)."""
    path = os.path.join(toolkit, "CMakeLists.txt")
    with open(path) as f:
        text = f.read()
    path = os.path.relpath(path, os.path.dirname(toolkit))
    match = re.search(r'\bset\s*\(\s*areas\b([^)]*)\)', strip_cmake_comments(text))
    if not match:
        errors.append(f"{path}:1: no set(areas ...) list")
        return [], {}
    names, lines = [], {}
    for word in re.finditer(r'\S+', match.group(1)):
        name = word.group(0)
        lines[name] = line_of(text, match.start(1) + word.start())
        if name in lines and name in names:
            errors.append(f"{path}:{lines[name]}: area {name} listed twice")
            continue
        names.append(name)
    return names, lines


def read_area(folder, errors):
    """kaldi_area() of folder/CMakeLists.txt: (name, {dep: line}, {lib: line})."""
    path = os.path.join(folder, "CMakeLists.txt")
    with open(path) as f:
        text = f.read()
    code = strip_cmake_comments(text)
    match = re.search(r'\bkaldi_area\s*\(([^)]*)\)', code)
    if not match:
        errors.append(f"{path}:1: no kaldi_area(...)")
        return None, {}, {}
    words = [(w.group(0), line_of(text, match.start(1) + w.start()))
             for w in re.finditer(r'\S+', match.group(1))]
    name = words[0][0] if words else None
    lists = {"DEPENDS": {}, "LIBS": {}}
    current = None
    for word, line in words[1:]:
        if word in lists:
            current = lists[word]
        elif current is None:
            errors.append(f"{path}:{line}: unexpected {word} in kaldi_area")
        elif word in current:
            errors.append(f"{path}:{line}: {word} listed twice")
        else:
            current[word] = line
    return name, lists["DEPENDS"], lists["LIBS"]


def area_sources(folder):
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(root, name)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    toolkit = os.path.join(root, "toolkit")
    errors = []
    order, order_lines = read_order(toolkit, errors)
    order_file = os.path.relpath(os.path.join(toolkit, "CMakeLists.txt"), root)
    rank = {name: i for i, name in enumerate(order)}

    folders = sorted(d for d in os.listdir(toolkit)
                     if os.path.isdir(os.path.join(toolkit, d)))
    for d in folders:
        has_cmake = os.path.exists(os.path.join(toolkit, d, "CMakeLists.txt"))
        if d not in rank:
            errors.append(f"{order_file}:{min(order_lines.values(), default=1)}:"
                          f" folder toolkit/{d} is not in the area list")
        elif not has_cmake and any(area_sources(os.path.join(toolkit, d))):
            errors.append(f"toolkit/{d}: sources but no CMakeLists.txt with "
                          f"kaldi_area({d} ...)")

    # Declarations of the areas that exist.
    depends, libs, cmake_files = {}, {}, {}
    for area in order:
        folder = os.path.join(toolkit, area)
        if not os.path.exists(os.path.join(folder, "CMakeLists.txt")):
            continue
        path = os.path.relpath(os.path.join(folder, "CMakeLists.txt"), root)
        cmake_files[area] = path
        name, deps, area_libs = read_area(folder, errors)
        if name is not None and name != area:
            errors.append(f"{path}:1: kaldi_area({name}) in the folder of {area}")
        for dep, line in deps.items():
            if dep == area:
                errors.append(f"{path}:{line}: {area} depends on itself")
            elif dep not in rank:
                errors.append(f"{path}:{line}: {area} depends on {dep}, "
                              f"which is no toolkit area")
            elif rank[dep] > rank[area]:
                errors.append(f"{path}:{line}: {area} depends on {dep}, which "
                              f"comes after it in toolkit/CMakeLists.txt")
        depends[area] = deps
        libs[area] = area_libs

    def below(area, seen=None):
        """Every area reachable through DEPENDS, without area itself."""
        seen = set() if seen is None else seen
        for dep in depends.get(area, {}):
            if dep not in seen and dep != area:
                seen.add(dep)
                below(dep, seen)
        return seen

    num_includes = 0
    for area in depends:
        reach = below(area)
        reach_libs = set(libs[area])
        for dep in reach:
            reach_libs.update(libs.get(dep, {}))
        used_areas, used_libs = set(), set()
        for source in area_sources(os.path.join(toolkit, area)):
            rel = os.path.relpath(source, root)
            with open(source, errors="replace") as f:
                for number, text in enumerate(f, 1):
                    match = AREA_INCLUDE.match(text)
                    if match:
                        num_includes += 1
                        other = match.group(1)
                        if other == area:
                            continue
                        used_areas.add(other)
                        if other not in rank:
                            if os.path.isdir(os.path.join(toolkit, other)):
                                errors.append(f"{rel}:{number}: includes "
                                              f'"{other}/...", an area missing '
                                              f"from the area list")
                            continue
                        if other not in reach:
                            deps = " ".join(depends[area]) or "none"
                            errors.append(
                                f"{rel}:{number}: includes \"{other}/...\" but "
                                f"{area} does not depend on {other} "
                                f"(DEPENDS: {deps}; add it to "
                                f"{cmake_files[area]})")
                        continue
                    for lib, pattern in LIBRARY_INCLUDES.items():
                        if pattern.match(text):
                            used_libs.add(lib)
                            if lib not in reach_libs:
                                errors.append(
                                    f"{rel}:{number}: includes a header of "
                                    f"{lib}, which neither {area} nor an area "
                                    f"below it names in LIBS")
        for dep, line in depends[area].items():
            if dep not in used_areas and dep != area and dep in rank:
                errors.append(f"{cmake_files[area]}:{line}: {area} declares "
                              f"DEPENDS {dep} but none of its files includes "
                              f"\"{dep}/...\"")
        for lib, line in libs[area].items():
            if lib in LIBRARY_INCLUDES and lib not in used_libs:
                errors.append(f"{cmake_files[area]}:{line}: {area} declares "
                              f"LIBS {lib} but none of its files includes "
                              f"its headers")

    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        print(f"check-deps: {len(errors)} problem(s)", file=sys.stderr)
        return 1
    print(f"check-deps: {len(depends)} areas, {num_includes} area includes, "
          f"dependency lists match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
