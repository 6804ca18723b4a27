#!/usr/bin/python3
"""Checks a finished pellum index directory (index.bin, postings.bin, metadata.json).

Decodes all three files, checks every structural rule they follow, and rebuilds the metadata archive at the end
of index.bin from the decoded paths, which must give the same bytes. Written apart from the C++ writer, with the
Python standard library only, so that a shared misunderstanding is unlikely to pass unnoticed.

    /usr/bin/python3 tools/verify_index.py <cache>/<commit hex>
    /usr/bin/python3 tools/verify_index.py --dump <cache>/<commit hex>   # each document with its keys

Prints one summary line and exits 0 when the index is sound; prints the first fault on standard error and exits
1 otherwise.
"""

import re
import struct
import sys
from pathlib import Path

MAGIC = b"PLM2"
FORMAT_VERSION = 6
LAYOUT_VERSION = 4
HEADER_SIZE = 16
TERM_SIZE = 8
ROOT_SIZE = 76
MAX_TEXT = (1 << 30) - 1
U64 = (1 << 64) - 1
HASH_K = 0x517CC1B727220A95


class Fault(Exception):
    pass


def need(condition, message):
    if not condition:
        raise Fault(message)


def u32(data, at):
    need(at + 4 <= len(data), f"read past the end at {at}")
    return struct.unpack_from("<I", data, at)[0]


def i32(data, at):
    need(at + 4 <= len(data), f"read past the end at {at}")
    return struct.unpack_from("<i", data, at)[0]


def leb128(data, at, max_bytes, what):
    """Decodes one unsigned LEB128 number written in its shortest form; returns (value, next position)."""
    value = 0
    for i in range(max_bytes):
        need(at + i < len(data), f"{what}: number runs past the end")
        byte = data[at + i]
        value |= (byte & 0x7F) << (7 * i)
        if byte & 0x80 == 0:
            need(i == 0 or byte != 0, f"{what}: number not in its shortest form")
            return value, at + i + 1
    raise Fault(f"{what}: number longer than {max_bytes} bytes")


# metadata.json ---------------------------------------------------------------------------------------------------

def check_metadata_json(path):
    raw = path.read_bytes()
    text = raw.decode("utf-8")
    match = re.fullmatch(r'\{"version":(0|[1-9][0-9]*),"git_revision":(0|[1-9][0-9]*)\}', text)
    need(match is not None, f"metadata.json is not the compact two-key object: {text!r}")
    need(int(match.group(1)) == LAYOUT_VERSION, f"metadata.json version {match.group(1)}, expected {LAYOUT_VERSION}")
    revision = int(match.group(2))
    need(revision <= U64, "metadata.json git_revision exceeds 64 bits")
    return revision


# index.bin header and term table, postings.bin -------------------------------------------------------------------

def check_terms_and_postings(index, postings):
    need(len(index) >= HEADER_SIZE, "index.bin shorter than its header")
    need(index[0:4] == MAGIC, f"index.bin magic {index[0:4]!r}")
    need(u32(index, 4) == FORMAT_VERSION, f"index.bin format version {u32(index, 4)}")
    count = u32(index, 8)
    metadata_offset = u32(index, 12)
    need(metadata_offset == HEADER_SIZE + TERM_SIZE * count,
         f"metadata offset {metadata_offset} does not follow {count} term entries")
    need(len(index) >= metadata_offset + ROOT_SIZE, "index.bin too short for its archive")

    postings_lists = []
    previous_key = None
    position = 0
    for t in range(count):
        key = u32(index, HEADER_SIZE + TERM_SIZE * t)
        offset = u32(index, HEADER_SIZE + TERM_SIZE * t + 4)
        if previous_key is not None and key <= previous_key:
            raise Fault(f"term {t}: key {key:#x} not above {previous_key:#x}")
        need(offset == position, f"term {t}: block at {offset}, previous block ended at {position}")
        need(offset < len(postings), f"term {t}: block offset {offset} past the end of postings.bin")
        need(postings[offset] == 0, f"term {t}: lead byte {postings[offset]:#x}")
        length, start = leb128(postings, offset + 1, 5, f"term {t} block length")
        need(length > 0, f"term {t}: empty block")
        end = start + length
        need(end <= len(postings), f"term {t}: block runs past the end of postings.bin")
        ids = []
        at = start
        current = 0
        while at < end:
            delta, at = leb128(postings, at, 5, f"term {t} delta")
            need(at <= end, f"term {t}: delta runs past its block")
            need(delta <= 0xFFFFFFFF, f"term {t}: delta exceeds 32 bits")
            need(not ids or delta > 0, f"term {t}: ids not strictly ascending")
            current += delta
            need(current <= 0xFFFFFFFF, f"term {t}: id exceeds 32 bits")
            ids.append(current)
        postings_lists.append((key, ids))
        previous_key = key
        position = end
    need(position == len(postings), f"postings.bin has {len(postings) - position} bytes after the last block")
    return metadata_offset, postings_lists


# The metadata archive ---------------------------------------------------------------------------------------------

def path_hash(text):
    h = 0

    def fold(word):
        nonlocal h
        h = ((((h << 5) | (h >> 59)) & U64) ^ word) * HASH_K & U64

    i = 0
    while len(text) - i >= 8:
        fold(int.from_bytes(text[i:i + 8], "little"))
        i += 8
    for width in (4, 2, 1):
        if len(text) - i >= width:
            fold(int.from_bytes(text[i:i + width], "little"))
            i += width
    fold(0xFF)
    return h


def table_geometry(n):
    capacity = max(8 * n // 7, n + 1)
    groups_end = (capacity + 15) // 16 * 16
    control_length = groups_end + 15
    mask = (1 << (control_length - 1).bit_length()) - 1
    return capacity, groups_end, control_length, mask


def probe_groups(h, capacity, groups_end, mask):
    """The group starts visited for a hash, in order."""
    p = h % capacity
    k = 0
    while True:
        if p < groups_end:
            yield p
        k += 1
        p = (p + 16 * k) & mask


def build_slots(paths):
    capacity, groups_end, control_length, mask = table_geometry(len(paths))
    control = bytearray(b"\xff" * control_length)
    buckets = [0] * capacity
    for doc_id, path in enumerate(paths):
        h = path_hash(path)
        tag = h >> 57
        for p in probe_groups(h, capacity, groups_end, mask):
            group = control[p:p + 16]
            if 0xFF in group:
                slot = (p + group.index(0xFF)) % capacity
                break
        control[slot] = tag
        if slot < control_length - capacity:
            control[capacity + slot] = tag
        buckets[slot] = doc_id
    return capacity, control, buckets


def pad4(out):
    while len(out) % 4:
        out.append(0)


def string_record(text, text_position, record_position):
    if len(text) <= 8:
        return text + b"\xff" * (8 - len(text))
    word = (len(text) & 0x3F) | 0x80 | ((len(text) >> 6) << 8)
    return struct.pack("<Ii", word, text_position - record_position)


def build_archive(commit, scheme, paths, extra_id, extra_values):
    out = bytearray()
    name_position = 0
    if len(scheme) > 8:
        out += scheme
    table_position = None
    capacity = 0
    if paths:
        capacity, control, buckets = build_slots(paths)
        pad4(out)
        for slot in reversed(range(capacity)):
            out += struct.pack("<I", buckets[slot])
        table_position = len(out)
        out += control
    text_positions = []
    for path in paths:
        text_positions.append(len(out) if len(path) > 8 else 0)
        if len(path) > 8:
            out += path
    pad4(out)
    entries = len(out)
    for path, text_position in zip(paths, text_positions):
        out += string_record(path, text_position, len(out))
    pad4(out)
    values = len(out)
    for v in extra_values:
        out += struct.pack("<I", v)
    pad4(out)
    root = len(out)
    out += commit
    out += string_record(scheme, name_position, root + 20)
    out += struct.pack("<i", 1 if not paths else table_position - (root + 28))
    out += struct.pack("<II", len(paths), capacity)
    out += struct.pack("<i", entries - (root + 40))
    out += (b"\x01" + extra_id) if extra_id is not None else b"\x00" * 21
    out += b"\x00" * 3
    out += struct.pack("<iI", values - (root + 68), len(extra_values))
    return bytes(out)


def read_string(archive, record):
    need(record % 4 == 0 and record + 8 <= len(archive), f"string record at {record} misplaced")
    head = archive[record]
    if head & 0xC0 == 0x80:
        word = u32(archive, record)
        length = (word & 0x3F) | ((word >> 8) << 6)
        need(8 < length <= MAX_TEXT, f"string record at {record}: out-of-line length {length}")
        start = record + i32(archive, record + 4)
        need(0 <= start and start + length <= len(archive), f"string record at {record}: text outside the archive")
        text = archive[start:start + length]
    else:
        raw = archive[record:record + 8]
        text = raw.split(b"\xff", 1)[0]
        need(all(b == 0xFF for b in raw[len(text):]), f"string record at {record}: bytes after the 0xFF filler")
    try:
        text.decode("utf-8")
    except UnicodeDecodeError:
        raise Fault(f"string record at {record}: text is not UTF-8")
    return text


def check_archive(archive):
    need(len(archive) >= ROOT_SIZE, "archive shorter than its root record")
    root = len(archive) - ROOT_SIZE
    need(root % 4 == 0, f"root record at {root}, not a multiple of 4")
    commit = archive[root:root + 20]
    scheme = read_string(archive, root + 20)
    table_offset = i32(archive, root + 28)
    count = u32(archive, root + 32)
    capacity = u32(archive, root + 36)
    entries = root + 40 + i32(archive, root + 40)
    need(archive[root + 44] in (0, 1), f"extra object id presence byte {archive[root + 44]}")
    extra_id = archive[root + 45:root + 65] if archive[root + 44] == 1 else None
    need(extra_id is not None or archive[root + 45:root + 65] == b"\x00" * 20, "absent extra object id not zero")
    need(archive[root + 65:root + 68] == b"\x00" * 3, "root padding not zero")
    values_at = root + 68 + i32(archive, root + 68)
    values_count = u32(archive, root + 72)
    need(values_at % 4 == 0 and 0 <= values_at and values_at + 4 * values_count <= root, "extra values misplaced")
    extra_values = [u32(archive, values_at + 4 * i) for i in range(values_count)]

    if count == 0:
        need(table_offset == 1 and capacity == 0, "empty document set with a table")
    else:
        need(capacity == table_geometry(count)[0], f"capacity {capacity} for {count} documents")
    need(0 <= entries and entries + 8 * count <= root, "document records outside the archive")
    paths = [read_string(archive, entries + 8 * i) for i in range(count)]
    need(len(set(paths)) == len(paths), "a document path occurs twice")

    if count:
        # Every path must be found again through the slot table, at its own id.
        table = root + 28 + table_offset
        _, groups_end, control_length, mask = table_geometry(count)
        need(table - 4 * capacity >= 0 and table + control_length <= len(archive), "slot table outside the archive")
        for doc_id, path in enumerate(paths):
            h = path_hash(path)
            found = None
            for p in probe_groups(h, capacity, groups_end, mask):
                group = archive[table + p:table + p + 16]
                for i, byte in enumerate(group):
                    if byte == h >> 57:
                        slot = (p + i) % capacity
                        candidate = u32(archive, table - 4 * (slot + 1))
                        if candidate < count and paths[candidate] == path:
                            found = candidate
                            break
                if found is not None or 0xFF in group:
                    break
            need(found == doc_id, f"path {path!r} found at id {found}, expected {doc_id}")

    rebuilt = build_archive(commit, scheme, paths, extra_id, extra_values)
    if rebuilt != archive:
        first = next((i for i, (a, b) in enumerate(zip(rebuilt, archive)) if a != b), min(len(rebuilt), len(archive)))
        raise Fault(f"archive differs from its rebuild at position {first} "
                    f"({len(archive)} bytes written, {len(rebuilt)} rebuilt)")
    return commit, scheme, paths


def verify(directory):
    directory = Path(directory)
    revision = check_metadata_json(directory / "metadata.json")
    index = (directory / "index.bin").read_bytes()
    postings = (directory / "postings.bin").read_bytes()
    metadata_offset, lists = check_terms_and_postings(index, postings)
    commit, scheme, paths = check_archive(index[metadata_offset:])
    for key, ids in lists:
        need(ids[-1] < len(paths), f"key {key:#x} names document {ids[-1]} of {len(paths)}")
    name = directory.name
    if re.fullmatch(r"[0-9a-f]{40}", name):
        need(commit.hex() == name, f"archive holds commit {commit.hex()}, directory is {name}")
    summary = (f"ok: {len(lists)} terms, {len(paths)} documents, scheme {scheme.decode()}, "
               f"commit {commit.hex()}, git_revision {revision}")
    return summary, paths, lists


def dump(paths, lists):
    """One line per document, sorted by path: the path, a tab, and its n-gram keys in ascending hex.

    Document ids depend on which worker finished first; this form does not, so two builds of one commit
    can be compared line for line."""
    keys = [[] for _ in paths]
    for key, ids in lists:
        for i in ids:
            keys[i].append(key)
    lines = [p.decode("utf-8", "surrogateescape") + "\t" + " ".join(f"{k:08x}" for k in k_list)
             for p, k_list in zip(paths, keys)]
    return "".join(line + "\n" for line in sorted(lines))


def main(argv):
    args = argv[1:]
    want_dump = args[:1] == ["--dump"]
    if want_dump:
        args = args[1:]
    if len(args) != 1:
        sys.stderr.write("usage: verify_index.py [--dump] INDEX_DIR\n")
        return 2
    try:
        summary, paths, lists = verify(args[0])
    except (Fault, OSError, UnicodeDecodeError) as fault:
        sys.stderr.write(f"verify_index: {args[0]}: {fault}\n")
        return 1
    except Exception as bug:  # a fault of the verifier itself must not pass for a refused index
        sys.stderr.write(f"verify_index: internal error: {bug!r}\n")
        return 3
    if want_dump:
        sys.stdout.write(dump(paths, lists))
    else:
        sys.stdout.write(summary + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
