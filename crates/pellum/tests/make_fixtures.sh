#!/bin/sh
# Makes the repositories that the Windows build's tests index under Wine, where git itself cannot run.
#   make_fixtures.sh DIR
set -eu
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t
export GIT_AUTHOR_DATE=2020-01-01T00:00:00Z GIT_COMMITTER_DATE=2020-01-01T00:00:00Z
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

git init -q -b main repo
(cd repo && printf 'int main() {\n  return 0;\n}\n' > main.c && mkdir .hidden && echo 'hidden text file' > .hidden/h.txt &&
 git add . && git commit -q -m one && git rev-parse HEAD > ../repo.head && git worktree add -q ../linked)
git init -q -b main unborn
mkdir plain
