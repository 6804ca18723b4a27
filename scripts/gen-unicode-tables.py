#!/usr/bin/python3
"""Writes common/src/unicode_tables.inc from the Unicode Character Database.

Usage: /usr/bin/python3 scripts/gen-unicode-tables.py [--ucd DIR] [--out FILE]

DIR defaults to Debian's unicode-data package (/usr/share/unicode). The output depends only on the input files,
so running the script again on the same database reproduces the committed file byte for byte.

The tables hold what White_Space tests and full lower-casing need:
White_Space from PropList.txt; Cased and Case_Ignorable from DerivedCoreProperties.txt (for the final-sigma
rule); lower-case mappings from UnicodeData.txt, overridden by the unconditional entries of SpecialCasing.txt.
"""

import argparse
import os
import re
import sys

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAX_RUN_COUNT = 0xFFFF  # LowerRun::count is 16 bits wide
MAX_RUN_STRIDE = 0xFF  # LowerRun::stride is 8 bits wide


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def ucd_version(path):
    with open(path, encoding="utf-8") as f:
        match = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not match:
        sys.exit(f"gen-unicode-tables: no version line at the top of {path}")
    return match.group(1)


def property_ranges(path, name):
    code_points = set()
    for fields in data_lines(path):
        if fields[1] != name:
            continue
        first, _, last = fields[0].partition("..")
        code_points.update(range(int(first, 16), int(last or first, 16) + 1))
    if not code_points:
        sys.exit(f"gen-unicode-tables: property {name} not found in {path}")
    return merge(sorted(code_points))


def merge(sorted_code_points):
    ranges = []
    for cp in sorted_code_points:
        if ranges and ranges[-1][1] + 1 == cp:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])
    return ranges


def lower_mappings(ucd):
    single = {}
    for fields in data_lines(os.path.join(ucd, "UnicodeData.txt")):
        if fields[13]:
            single[int(fields[0], 16)] = int(fields[13], 16)
    expansions = {}
    for fields in data_lines(os.path.join(ucd, "SpecialCasing.txt")):
        # code; lower; title; upper; [condition list;] -- entries with conditions depend on language or context.
        # The one language-independent conditional mapping, Final_Sigma, is coded by hand.
        condition = fields[4] if len(fields) > 4 else ""
        if condition:
            continue
        cp = int(fields[0], 16)
        lower = [int(x, 16) for x in fields[1].split()]
        if len(lower) == 1:
            if lower[0] == cp:
                single.pop(cp, None)
            else:
                single[cp] = lower[0]
        else:
            single.pop(cp, None)
            expansions[cp] = lower
    return single, expansions


def runs(single):
    """Groups mappings into arithmetic runs: code points first, first+stride, ... all shifted by one delta."""
    result = []
    for cp in sorted(single):
        delta = single[cp] - cp
        if result:
            run = result[-1]
            last = run["first"] + run["stride"] * (run["count"] - 1)
            stride = cp - last
            if run["delta"] == delta and run["count"] < MAX_RUN_COUNT and (
                (run["count"] == 1 and stride <= MAX_RUN_STRIDE) or stride == run["stride"]
            ):
                run["stride"] = stride
                run["count"] += 1
                continue
        result.append({"first": cp, "count": 1, "stride": 1, "delta": delta})
    expanded = {
        r["first"] + k * r["stride"]: r["first"] + k * r["stride"] + r["delta"]
        for r in result
        for k in range(r["count"])
    }
    if expanded != single:
        sys.exit("gen-unicode-tables: the lower-case runs do not reproduce the mappings")
    return result


def rows(items, per_line):
    lines = []
    for i in range(0, len(items), per_line):
        lines.append("    " + " ".join(items[i : i + per_line]))
    return "\n".join(lines)


def range_table(name, ranges):
    items = [f"{{0x{a:04X}, 0x{b:04X}}}," for a, b in ranges]
    return f"inline constexpr CodePointRange {name}[] = {{\n{rows(items, 4)}\n}};\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ucd", default="/usr/share/unicode")
    parser.add_argument("--out", default=os.path.join(REPO_ROOT, "common", "src", "unicode_tables.inc"))
    args = parser.parse_args()

    prop_list = os.path.join(args.ucd, "PropList.txt")
    derived = os.path.join(args.ucd, "DerivedCoreProperties.txt")
    version = ucd_version(prop_list)
    if ucd_version(derived) != version:
        sys.exit("gen-unicode-tables: PropList.txt and DerivedCoreProperties.txt come from different versions")

    single, expansions = lower_mappings(args.ucd)
    lower_runs = runs(single)
    run_items = [
        f"{{0x{r['first']:04X}, {r['count']}, {r['stride']}, {r['delta']}}}," for r in lower_runs
    ]
    expansion_items = []
    for cp in sorted(expansions):
        to = expansions[cp]
        if len(to) > 3:
            sys.exit(f"gen-unicode-tables: U+{cp:04X} lower-cases to more than three code points")
        padded = ", ".join(f"0x{x:04X}" for x in to + [0] * (3 - len(to)))
        expansion_items.append(f"{{0x{cp:04X}, {{{padded}}}}},")

    text = (
        f"// Generated by scripts/gen-unicode-tables.py from the Unicode Character Database {version}\n"
        "// (UnicodeData.txt, PropList.txt, DerivedCoreProperties.txt, SpecialCasing.txt). Do not edit; run\n"
        "// /usr/bin/python3 scripts/gen-unicode-tables.py instead. Every table is sorted for binary search.\n"
        "// clang-format off\n"
        "\n"
        + range_table("kWhiteSpace", property_ranges(prop_list, "White_Space"))
        + "\n"
        + range_table("kCased", property_ranges(derived, "Cased"))
        + "\n"
        + range_table("kCaseIgnorable", property_ranges(derived, "Case_Ignorable"))
        + "\n"
        + "// {first, count, stride, delta}: first + k * stride lower-cases to itself + delta, for k < count.\n"
        + f"inline constexpr LowerRun kLowerRuns[] = {{\n{rows(run_items, 3)}\n}};\n"
        + "\n"
        + "// Characters whose lower case is more than one code point; unused slots are 0.\n"
        + f"inline constexpr LowerExpansion kLowerExpansions[] = {{\n{rows(expansion_items, 2)}\n}};\n"
    )
    with open(args.out, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
