#!/usr/bin/python3
"""Makes the built-in byte-pair list of pellumctl's n-gram scheme: crates/pellum/data/byte_pair_list.bin.

The list ranks 26,500 byte pairs, commonest first, each stored as a 16-bit little-endian pair code
(first byte + 256 * second byte). A pair's rank is its rarity weight when grams are cut, so the index keys
of every repository depend on this file: it is committed, and this script documents how it was made.

    /usr/bin/python3 crates/pellum/tools/make_byte_pair_list.py             # rewrite the asset
    /usr/bin/python3 crates/pellum/tools/make_byte_pair_list.py --check     # regenerate and compare
    /usr/bin/python3 crates/pellum/tools/make_byte_pair_list.py --verify-only FILE

Corpus. Every regular file shipped by a fixed set of Debian 12 packages that any build machine of this
project has installed (the list `CORPUS_PACKAGES`, files taken from `dpkg-query -L`): C headers of the C
library and the kernel (source code), the licence texts of base-files (English prose), and the manual pages of
dpkg and apt in a dozen languages (UTF-8 prose, .gz files are read decompressed). Files holding a zero byte or
not valid as UTF-8 are left out, so every pair counted is one that real UTF-8 text contains. The result is a
pure function of those files: ties are broken by pair code, files are read in sorted path order. A machine
with other package versions gets slightly different counts; everything the index format relies on is pinned
below, so such a list is equally valid, but the committed file stays the reference.

Ranking. Pairs are ordered by their count in the corpus, then (for pairs the corpus never shows) by the
product of the counts of their two bytes, then by code. The corpus has far fewer distinct non-ASCII pairs than
the list needs, so the rest of them are drawn, in that same order, from the byte transitions that valid UTF-8
allows (a lead byte before its continuation bytes, a continuation byte before a continuation, ASCII or lead
byte, an ASCII byte before a lead byte). Such pairs can never weigh anything but their code, so their place in
the order only fills ranks; but which of them are listed decides the ranks that the table build hands to the
unlisted codes (one after another in code order), which is why their count below code 0x7E4A ("J~") is
pinned.

Pinned properties (the scheme's users rely on them; `verify` checks each):
- 26,500 distinct codes: 10,518 of two ASCII bytes, 15,982 holding a byte of 0x80 or above;
  no zero byte, no byte above 0xF4;
- the first twelve entries of `PINNED_RANKS` and the ranks of the pairs of the line "return 0;";
- every pair of two printable ASCII characters is listed except "J~" and "j~", which the table build then
  ranks 42,237 and 42,238;
- "ca" ranks before "af" (so that the line "café" yields "caf" but never the four bytes "caf\\xc3").
"""

import argparse
import array
import collections
import gzip
import hashlib
import os
import subprocess
import sys

CORPUS_PACKAGES = ["libc6-dev", "linux-libc-dev", "base-files", "dpkg", "apt"]

LIST_SIZE = 26_500
ASCII_PAIRS = 10_518
HIGH_PAIRS = 15_982
MAX_BYTE = 0xF4  # the highest byte valid UTF-8 can hold


def code(pair):
    raw = pair.encode("latin-1")
    return raw[0] | (raw[1] << 8)


PINNED_RANKS = {
    0: 0x2020, 1: 0x200A, 2: 0x6E69, 3: 0x7265, 4: 0x6E6F, 5: 0x0909,
    6: 0x6572, 7: 0x2065, 8: 0x202C, 9: 0x0A3B, 10: 0x6574, 11: 0x7461,
    # the pairs of "return 0;" (re is rank 6 above)
    20: code("et"), 33: code("n "), 69: code("ur"), 109: code(" 0"), 127: code("tu"), 146: code("rn"),
    474: code("0;"),
}
UNLISTED_PRINTABLE = {code("J~"): 42_237, code("j~"): 42_238}
RANKED_BEFORE = [(code("ca"), code("af"))]


def is_printable(b):
    return 0x20 <= b <= 0x7E


def is_ascii_pair(c):
    return (c & 0xFF) < 0x80 and (c >> 8) < 0x80


# Lead bytes whose first continuation byte is narrowed to exclude overlong forms, surrogates and code points
# above U+10FFFF.
FIRST_CONTINUATION = {0xE0: (0xA0, 0xBF), 0xED: (0x80, 0x9F), 0xF0: (0x90, 0xBF), 0xF4: (0x80, 0x8F)}


def utf8_may_follow(a, b):
    """Whether byte b may follow byte a somewhere inside valid UTF-8 text (zero bytes excluded)."""
    if a == 0 or b == 0:
        return False
    is_cont = 0x80 <= b <= 0xBF
    if a < 0x80:  # the end of a character: ASCII or a lead byte follows
        return b < 0x80 or 0xC2 <= b <= MAX_BYTE
    if a <= 0xBF:  # a continuation byte: the character goes on, or the next one starts
        return b < 0x80 or is_cont or 0xC2 <= b <= MAX_BYTE
    if a < 0xC2:  # 0xC0 and 0xC1 would only start overlong forms
        return False
    low, high = FIRST_CONTINUATION.get(a, (0x80, 0xBF))
    return low <= b <= high


def corpus_files(packages):
    files = set()
    for package in packages:
        result = subprocess.run(["dpkg-query", "-L", package], capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f"make_byte_pair_list: package {package} is not installed (apt-get install {package})")
        for path in result.stdout.splitlines():
            if os.path.isfile(path) and not os.path.islink(path):
                files.add(path)
    return sorted(files)


def read_text(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".gz"):
        try:
            data = gzip.decompress(data)
        except (OSError, EOFError):
            return None
    if b"\0" in data:
        return None
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return data


def count_pairs(files):
    pairs = collections.Counter()
    units = collections.Counter()
    digest = hashlib.sha256()
    used = 0
    total = 0
    for path in files:
        data = read_text(path)
        if data is None:
            continue
        used += 1
        total += len(data)
        digest.update(path.encode() + b"\0" + hashlib.sha256(data).digest())
        units.update(data)
        # Reading the bytes as 16-bit numbers at even and at odd offsets yields every adjacent pair's code.
        for start in (0, 1):
            chunk = data[start:]
            words = array.array("H", chunk[: len(chunk) // 2 * 2])
            if sys.byteorder == "big":
                words.byteswap()
            pairs.update(words)
    return pairs, units, used, total, digest.hexdigest()


def rank_key(pairs, units):
    return lambda c: (-pairs.get(c, 0), -units.get(c & 0xFF, 0) * units.get(c >> 8, 0), c)


def make_list(pairs, units):
    key = rank_key(pairs, units)
    all_codes = [c for c in range(0x10000) if (c & 0xFF) and (c >> 8) and max(c & 0xFF, c >> 8) <= MAX_BYTE]

    printable = [c for c in all_codes if is_printable(c & 0xFF) and is_printable(c >> 8)
                 and c not in UNLISTED_PRINTABLE]
    controls = sorted((c for c in all_codes if is_ascii_pair(c) and not
                       (is_printable(c & 0xFF) and is_printable(c >> 8))), key=key)
    ascii_codes = printable + controls[: ASCII_PAIRS - len(printable)]

    # The table build hands the unlisted codes their ranks in code order, so the ranks of J~ and j~
    # fix how many codes below J~ are listed; the non-ASCII pairs below it (a high byte, then ASCII) make up
    # whatever the ASCII pairs leave.
    j_tilde = code("J~")
    listed_below = j_tilde - (UNLISTED_PRINTABLE[j_tilde] - LIST_SIZE)
    high_below_wanted = listed_below - sum(1 for c in ascii_codes if c < j_tilde)
    high = [c for c in all_codes if not is_ascii_pair(c) and utf8_may_follow(c & 0xFF, c >> 8)]
    high_below = sorted((c for c in high if c < j_tilde), key=key)
    high_above = sorted((c for c in high if c > j_tilde), key=key)
    if not 0 <= high_below_wanted <= len(high_below):
        sys.exit(f"make_byte_pair_list: cannot list {high_below_wanted} non-ASCII pairs below J~")
    chosen_high = high_below[:high_below_wanted] + high_above[: HIGH_PAIRS - high_below_wanted]

    ranked = sorted(ascii_codes + chosen_high, key=key)
    for first, second in RANKED_BEFORE:
        if ranked.index(first) > ranked.index(second):
            ranked.remove(first)
            ranked.insert(ranked.index(second), first)
    pinned = set(PINNED_RANKS.values())
    ranked = [c for c in ranked if c not in pinned]
    for rank in sorted(PINNED_RANKS):
        ranked.insert(rank, PINNED_RANKS[rank])
    return ranked


def build_ranks(codes):
    """The rank table exactly as the program builds it."""
    table = [65535] * 65536
    for i, c in enumerate(codes):
        table[c] = i
    counter = len(codes)
    listed = set(codes)
    for c in range(65536):
        if c not in listed:
            table[c] = counter
            if counter < 65535:
                counter += 1
    return table


def verify(codes):
    problems = []

    def expect(ok, what):
        if not ok:
            problems.append(what)

    expect(len(codes) == LIST_SIZE, f"{len(codes)} codes, not {LIST_SIZE}")
    expect(len(set(codes)) == len(codes), "codes repeat")
    expect(sum(map(is_ascii_pair, codes)) == ASCII_PAIRS, "wrong number of ASCII pairs")
    expect(sum(not is_ascii_pair(c) for c in codes) == HIGH_PAIRS, "wrong number of non-ASCII pairs")
    expect(all((c & 0xFF) and (c >> 8) for c in codes), "a code holds a zero byte")
    expect(all(max(c & 0xFF, c >> 8) <= MAX_BYTE for c in codes), "a code holds a byte above 0xF4")
    for rank, c in PINNED_RANKS.items():
        expect(codes[rank] == c, f"rank {rank} holds {codes[rank]:#06x}, not {c:#06x}")
    listed = set(codes)
    unlisted_printable = {a | b << 8 for a in range(0x20, 0x7F) for b in range(0x20, 0x7F)} - listed
    expect(unlisted_printable == set(UNLISTED_PRINTABLE), "printable pairs unlisted: "
           + ", ".join(f"{c:#06x}" for c in sorted(unlisted_printable)))
    table = build_ranks(codes)
    for c, rank in UNLISTED_PRINTABLE.items():
        expect(table[c] == rank, f"code {c:#06x} ranks {table[c]}, not {rank}")
    expect(table[0] == LIST_SIZE and table[0xFFFF] == 65535, "unlisted codes do not span the upper ranks")
    for first, second in RANKED_BEFORE:
        expect(table[first] < table[second], f"{first:#06x} does not rank before {second:#06x}")
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_out = os.path.join(here, "..", "data", "byte_pair_list.bin")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=default_out)
    parser.add_argument("--check", action="store_true", help="regenerate and compare with --out")
    parser.add_argument("--verify-only", metavar="FILE", help="only check the pinned properties of FILE")
    args = parser.parse_args()

    if args.verify_only:
        with open(args.verify_only, "rb") as f:
            raw = f.read()
        codes = list(array.array("H", raw))
        if sys.byteorder == "big":
            codes = [((c & 0xFF) << 8) | (c >> 8) for c in codes]
        problems = verify(codes)
        print("\n".join(problems) if problems else f"{args.verify_only}: every pinned property holds")
        return 1 if problems else 0

    pairs, units, used, total, digest = count_pairs(corpus_files(CORPUS_PACKAGES))
    print(f"corpus: {used} files, {total} bytes, sha256 {digest}", file=sys.stderr)
    codes = make_list(pairs, units)
    problems = verify(codes)
    if problems:
        sys.exit("make_byte_pair_list: " + "; ".join(problems))
    out = b"".join(c.to_bytes(2, "little") for c in codes)
    if args.check:
        with open(args.out, "rb") as f:
            same = f.read() == out
        print("same as the committed list" if same else "differs from the committed list (other corpus?)")
        return 0 if same else 1
    tmp = args.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, args.out)
    print(f"wrote {args.out}: {len(out)} bytes", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
