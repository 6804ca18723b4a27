#!/usr/bin/python3
"""Writes a git fast-import stream of a merge-heavy history on top of one commit: the shape of a project where
many topic branches live at once and are merged back, which a straight chain of commits does not have.

    /usr/bin/python3 bench/merge_history.py --from <commit> --commits 80000 | git fast-import --quiet

The history: a main line and up to --topics topic branches in flight at once. Each step makes one commit on
main or on one of the topics, one minute after the last, so that the branches' commits interleave in time as
they do in a shared project (Git packs commits newest first by date, so a walk that follows one branch at a time
jumps around the pack). An ordinary commit rewrites two files under history/ (blob, file and folder trees: ten
objects a commit, so the pack index grows as a real project's does); a topic is merged into main once it has
its length (half of them start from a release up to 30,000 commits back, not from main's tip), sometimes
after taking main in first (criss-cross merges, which leave two merge bases), sometimes
another topic (shared ancestors), now and then three at once (an octopus merge). Every choice comes from a
fixed generator, the dates from a fixed start: the same arguments give the same commits on every machine.
A merge's tree keeps, for every file, the newer of its parents' versions.
"""
import argparse
import sys

AREAS, SUBS, FILES = 16, 16, 16  # 4,096 files under history/
RELEASE_EVERY, RELEASES_BACK = 1500, 20  # topics start from releases up to 30,000 commits back
WORDS = """the a of to in is that for it as with be on not this by are or from at which but have an they can
all one has more when there their been also into only other its will would some what these than then them so
about after first over such most any where many two new those each through between same because before under
while both should could must very well being still every another since without against during again however
index build commit tree parent merge branch file path pack window object count walk order limit memory thread
pool spill segment posting map hash reader writer lock cache error message test fixture bench corpus history
fix add remove rename move split join keep drop read write open close start stop wait run check parse format
""".split()


class Random:
    """A fixed 64-bit generator (xorshift64*): the same numbers on every machine and Python version."""

    def __init__(self, seed):
        self.state = seed or 1

    def below(self, n):
        x = self.state
        x ^= (x >> 12)
        x ^= (x << 25) & 0xFFFFFFFFFFFFFFFF
        x ^= (x >> 27)
        self.state = x
        return ((x * 0x2545F4914F6CDD1D) & 0xFFFFFFFFFFFFFFFF) % n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--from", dest="start", required=True, help="the commit the history starts from")
    parser.add_argument("--commits", type=int, default=80000, help="commits to make, merges included")
    parser.add_argument("--topics", type=int, default=12, help="topic branches in flight at once")
    parser.add_argument("--seed", type=int, default=20200101)
    args = parser.parse_args()

    out = sys.stdout
    rng = Random(args.seed)
    date = 1577836800  # 2020-01-01, one minute a commit
    made = 0
    # A branch: the mark of its tip, its files' versions (path -> the number of the commit that wrote them, so
    # that content is a function of path and version and the newer version wins a merge), and its length.
    main_line = {"tip": None, "files": {}, "name": "main"}
    topics = []
    releases = []  # main's tip and files every RELEASE_EVERY commits
    next_topic = 0

    def author():
        return ["Ada Lovelace <ada@localhost>", "Bo Bell <bo@localhost>", "Cy Young <cy@localhost>",
                "Di Prince <di@localhost>", "Ed Wood <ed@localhost>"][rng.below(5)]

    def write_commit(branch, parents, message, changes):
        nonlocal made, date
        made += 1
        date += 60
        who = author()
        out.write(f"commit refs/heads/{'main' if branch is main_line else 'topic'}\nmark :{made}\n")
        out.write(f"author {who} {date} +0000\ncommitter {who} {date} +0000\n")
        data = message.encode()
        out.write(f"data {len(data)}\n{message}\n")
        if parents:
            out.write(f"from {parents[0]}\n")
            for parent in parents[1:]:
                out.write(f"merge {parent}\n")
        else:
            out.write(f"from {args.start}\n")
        for path, version in changes:
            content = f"{path} {version}\n"
            out.write(f"M 100644 inline {path}\ndata {len(content)}\n{content}")
        out.write("\n")
        branch["tip"] = f":{made}"

    def body():
        # Real commits explain themselves: a paragraph or two of words, as little compressible as prose, so
        # that the commits take about as much of the pack as a real project's (some 350 bytes each).
        lines, line = [], []
        for _ in range(30 + rng.below(70)):
            line.append(WORDS[rng.below(len(WORDS))])
            if len(line) == 10:
                lines.append(" ".join(line))
                line = []
        return "\n".join(lines + [" ".join(line)]).strip()

    def ordinary(branch):
        paths = []
        for _ in range(2):
            paths.append(f"history/a{rng.below(AREAS):02}/s{rng.below(SUBS):02}/f{rng.below(FILES):02}.txt")
        version = made + 1
        for path in paths:
            branch["files"][path] = version
        write_commit(branch, [branch["tip"]] if branch["tip"] else [],
                     f"Change {version} on {branch['name']}\n\nRewrites {paths[0]} and {paths[1]}.\n\n{body()}",
                     [(path, version) for path in dict.fromkeys(paths)])

    def merge(into, others):
        changes = {}
        for other in others:
            for path, version in other["files"].items():
                if version > into["files"].get(path, 0) and version > changes.get(path, 0):
                    changes[path] = version
        into["files"].update(changes)
        names = ", ".join(other["name"] for other in others)
        write_commit(into, [into["tip"]] + [other["tip"] for other in others],
                     f"Merge {names} into {into['name']}", sorted(changes.items()))

    def new_topic():
        nonlocal next_topic
        next_topic += 1
        # Half the topics start from main's tip, the others from a release, the last one or an older one, as
        # fixes are made where they are needed: merged, they bring in a fork point far back in the history.
        roll = rng.below(10)
        base = main_line
        if releases and roll >= 5:
            base = releases[-1] if roll < 8 else releases[-1 - rng.below(min(len(releases), RELEASES_BACK))]
        return {"tip": base["tip"], "files": dict(base["files"]), "name": f"topic-{next_topic}",
                "length": 3 + rng.below(40), "made": 0}

    ordinary(main_line)
    while made < args.commits:
        if made >= (len(releases) + 1) * RELEASE_EVERY:
            releases.append({"tip": main_line["tip"], "files": dict(main_line["files"])})
        while len(topics) < args.topics:
            topics.append(new_topic())
        pick = rng.below(len(topics) + 2)
        if pick >= len(topics):
            ordinary(main_line)
            continue
        topic = topics[pick]
        if topic["made"] < topic["length"]:
            ordinary(topic)
            topic["made"] += 1
            # Now and then a topic takes another one in, or main: shared ancestors and criss-cross merges.
            roll = rng.below(100)
            if roll < 4 and len(topics) > 1:
                other = topics[(pick + 1 + rng.below(len(topics) - 1)) % len(topics)]
                if other["tip"] != topic["tip"]:
                    if roll == 0:  # each takes the other's tip: a criss-cross
                        before = {"tip": topic["tip"], "files": dict(topic["files"]), "name": topic["name"]}
                        merge(topic, [other])
                        merge(other, [before])
                    else:
                        merge(topic, [other])
            elif roll < 7 and main_line["tip"] != topic["tip"]:
                merge(topic, [main_line])
            continue
        done = [topic]
        if rng.below(50) == 0 and len(topics) >= 3:  # an octopus merge of three topics
            done += [t for t in topics if t is not topic and t["made"] > 0][:2]
        merge(main_line, done)
        topics = [t for t in topics if all(t is not d for d in done)]
    if any(t["made"] > 0 for t in topics):
        merge(main_line, [t for t in topics if t["made"] > 0])


if __name__ == "__main__":
    main()
