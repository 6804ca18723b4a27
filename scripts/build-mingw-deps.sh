#!/usr/bin/env bash
# Builds the static Windows x64 (mingw-w64) libraries the Windows build links,
# from Debian's own source packages: http-parser, pcre2 (8-bit), libgit2 1.5,
# nghttp2 and libidn2. Debian ships none of them for mingw, and its libgit2
# source drops the bundled http-parser/pcre, so those two are built first.
#
#   MINGW_DEPS_PREFIX  install prefix (default /opt/pellum-tovel/mingw); hand it
#                      to the project as -DCMAKE_PREFIX_PATH=<prefix>
#   MINGW_DEPS_WORK    scratch dir: apt lists, sources, build trees, logs
#                      (default <prefix>.build)
#
# The prefix holds build-stamp.txt: this script's hash, the toolchain's, the
# compiler's and the candidate source versions. A run whose stamp matches does
# nothing. Otherwise everything is built into a staging tree, checked (a test
# program linked against all of it runs under Wine), and only then swapped in.
#
# The prefix also gets header-only/include: symlinks to just the header-only
# libraries used from the host (boost, tl), so the cross compiler
# never sees the rest of /usr/include.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
toolchain="$repo/cmake/toolchain-mingw64.cmake"
prefix="${MINGW_DEPS_PREFIX:-/opt/pellum-tovel/mingw}"
work="${MINGW_DEPS_WORK:-$prefix.build}"
jobs="$(nproc)"
triplet=x86_64-w64-mingw32
cc="$triplet-gcc-posix"
sysroot="/usr/$triplet"
packages=(http-parser pcre2 libgit2 nghttp2 libidn2)
t0=$SECONDS

log() { echo "build-mingw-deps: $*"; }
die() { echo "build-mingw-deps: error: $*" >&2; exit 1; }

for tool in "$cc" "$triplet-g++-posix" cmake ninja make dpkg-source /usr/lib/wine/wine64; do
  command -v "$tool" >/dev/null || die "$tool missing (run scripts/install-deps.sh)"
done
[ -f "$sysroot/lib/libz.a" ] || die "$sysroot/lib/libz.a missing (libz-mingw-w64-dev)"
[ -f /etc/apt/sources.list.d/debian.sources ] || die "no /etc/apt/sources.list.d/debian.sources"

# One run at a time: a second one waits, then finds the stamp up to date.
mkdir -p "$work"
exec 8>"$work/lock"
flock 8

# ---------------------------------------------------------------- apt (deb-src)
# A private sources list, lists dir and cache: pointing apt-get update at other
# sources without its own lists dir would wipe the machine's binary lists.
apt_dir="$work/apt"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
# Same archives, suites and keys as the machine, as deb-src.
sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
  >"$apt_dir/sources.list.d/debian-src.sources"
apt_opts=(
  -o Dir::Etc::SourceList=/dev/null
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o APT::Sandbox::User=root   # the _apt user could not write into $work
)

# Versions of source package $1 that the archive lists, newest first.
candidates() {
  local v sorted=() i
  while read -r v; do
    i=${#sorted[@]}
    sorted+=("$v")
    while [ "$i" -gt 0 ] && dpkg --compare-versions "${sorted[i-1]}" lt "$v"; do
      sorted[i]="${sorted[i-1]}"; sorted[i-1]="$v"; i=$((i - 1))
    done
  done < <(apt-cache "${apt_opts[@]}" showsrc --only-source "$1" | awk '/^Version:/ {print $2}' | sort -u)
  echo "${sorted[*]}"
}

# ---------------------------------------------------------------- stamp check
# Hash of a file's lines other than comments, so editing a comment rebuilds nothing.
code_hash() { grep -Ev '^[[:space:]]*#([[:space:]]|$)' "$1" | sha256sum | cut -d' ' -f1; }
local_key() {
  echo "script $(code_hash "${BASH_SOURCE[0]}")"
  echo "toolchain $(code_hash "$toolchain")"
  echo "compiler $("$cc" -dumpversion) $(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix 2>/dev/null || true)"
  echo "zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev 2>/dev/null || true)"
}
stamp="$prefix/build-stamp.txt"
# >>> report only
# What this block does never changes what is built, so the script's hash leaves it out: code_hash is defined
# again here, without the lines between these markers, and the definition above stays as it was, so that a
# prefix stamped before the block existed (or before it last changed) is still reused.
code_hash() {
  sed '/^# >>> report only/,/^# <<< report only/d' "$1" | grep -Ev '^[[:space:]]*#([[:space:]]|$)' |
    sha256sum | cut -d' ' -f1
}

# The native package whose version tells what the native build links, per source package.
declare -A native_dev=([http-parser]=libhttp-parser-dev [pcre2]=libpcre2-dev [libgit2]=libgit2-dev
                       [nghttp2]=libnghttp2-dev [libidn2]=libidn2-dev)

# consider VERSION WHERE: keeps the newest version above $built in $newest, and in $where what names it.
consider() {
  if dpkg --compare-versions "$1" gt "$newest"; then
    newest="$1" where="$2"
  elif [ "$1" = "$newest" ] && [ "$newest" != "$built" ]; then
    where="$where; $2"
  fi
}

# Debian sometimes lists a newer source of a package than its archive serves (a security upload not yet or no
# longer on the mirror), and the build falls back to an older one, without the fixes the native build has.
# Said on every run that leaves a usable prefix: a prefix built once is reused silently while the candidates
# stay the same.
warn_older_sources() {
  local p v built newest where
  [ -f "$stamp" ] || return 0
  for p in "${packages[@]}"; do
    built="$(awk -v p="$p" '$1 == "built" && $2 == p { print $3 }' "$stamp")"
    [ -n "$built" ] || continue
    newest="$built" where=""
    # Every listed source newer than the one built was tried first, and could not be downloaded.
    for v in $(awk -v p="$p" '$1 == "source" && $2 == p { for (i = 3; i <= NF; i++) print $i }' "$stamp"); do
      consider "$v" "listed by the archive, which did not serve its source"
    done
    v="$(dpkg-query -W -f='${source:Version}' "${native_dev[$p]}" 2>/dev/null || true)"
    [ -z "$v" ] || consider "$v" "installed here as ${native_dev[$p]}"
    # The machine's binary candidates; a binary-only rebuild (+bN) carries no newer source.
    for v in $(apt-cache madison "${native_dev[$p]}" 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' |
                 sed -E 's/\+b[0-9]+$//' | sort -u); do
      consider "$v" "offered by apt as ${native_dev[$p]}"
    done
    [ "$newest" = "$built" ] && continue
    echo "build-mingw-deps: warning: the Windows build's $p is built from Debian's source $built, but $newest" \
      "is newer ($where): the Windows build lacks its fixes" >&2
  done
}
trap 'status=$?; [ "$status" -ne 0 ] || warn_older_sources || true; exit "$status"' EXIT
# <<< report only

if apt-get "${apt_opts[@]}" -qq update >"$apt_dir/update.log" 2>&1; then
  declare -A cands
  for p in "${packages[@]}"; do
    cands[$p]="$(candidates "$p")"
    [ -n "${cands[$p]}" ] || die "apt-cache showsrc lists no version of $p"
  done
  key="$(local_key; for p in "${packages[@]}"; do echo "source $p ${cands[$p]}"; done)"
  if [ -f "$stamp" ] && [ "$(grep -v '^built ' "$stamp")" = "$key" ]; then
    log "$prefix is up to date ($(grep '^built ' "$stamp" | cut -d' ' -f2- | paste -sd, -))"
    exit 0
  fi
else
  # Offline: a prefix built by this same script is still good enough.
  if [ -f "$stamp" ] && [ "$(grep -v -e '^built ' -e '^source ' "$stamp")" = "$(local_key)" ]; then
    log "apt-get update failed (offline?); reusing $prefix"
    exit 0
  fi
  cat "$apt_dir/update.log" >&2
  die "apt-get update (deb-src) failed"
fi

# Refuse to replace a directory that this script did not make.
if [ -e "$prefix" ] && [ ! -f "$stamp" ] && [ -n "$(ls -A "$prefix" 2>/dev/null)" ]; then
  die "$prefix exists, is not empty and has no build-stamp.txt; not replacing it"
fi

log "building into $prefix (jobs: $jobs; logs: $work/logs)"
rm -rf "$work/src" "$work/build" "$work/stage" "$work/logs"
mkdir -p "$work/src" "$work/build" "$work/logs"
stage="$work/stage"
dest="$stage$prefix"   # installs use DESTDIR=$stage, so paths inside say $prefix
mkdir -p "$dest/include" "$dest/lib"

# Wine is needed only for the final check; boot its prefix meanwhile.
"$here/setup-wine.sh" >"$work/logs/setup-wine.log" 2>&1 &
wine_pid=$!

# ---------------------------------------------------------------- sources
declare -A built srcdir
for p in "${packages[@]}"; do
  dl="$work/src/dl-$p"
  for v in ${cands[$p]}; do
    # Some listed versions (e.g. superseded security uploads) are no longer
    # served: fall back to the next older one.
    rm -rf "$dl"; mkdir -p "$dl"
    if (cd "$dl" && apt-get "${apt_opts[@]}" -qq source --download-only "$p=$v" >>"$work/logs/download.log" 2>&1); then
      built[$p]="$v"
      break
    fi
  done
  [ -n "${built[$p]:-}" ] || die "no listed version of $p could be downloaded (${cands[$p]})"
  srcdir[$p]="$work/src/$p"
  # --no-check: the files were already verified by apt against the signed
  # index; the uploaders' keys are not installed. Debian's patches are applied.
  dpkg-source --no-check -x "$dl"/*.dsc "${srcdir[$p]}" >>"$work/logs/download.log" 2>&1
  log "source $p ${built[$p]}"
done

# ---------------------------------------------------------------- builds
cmake_common=(
  -G Ninja
  "-DCMAKE_TOOLCHAIN_FILE=$toolchain"
  -DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" # as Debian's own builds; -O3 costs ~30% more time
  "-DCMAKE_INSTALL_PREFIX=$prefix"
  "-DCMAKE_PREFIX_PATH=$dest"       # finds the libraries built before
  -DCMAKE_FIND_NO_INSTALL_PREFIX=ON # never an older $prefix
  -DBUILD_SHARED_LIBS=OFF
  -Wno-dev
)

# cmake_build NAME SRC [cmake args...]: configure, build, install to staging.
cmake_build() {
  local name="$1" src="$2" b="$work/build/$1" start=$SECONDS
  shift 2
  {
    cmake -S "$src" -B "$b" "${cmake_common[@]}" "$@" &&
      cmake --build "$b" -j "$jobs" &&
      DESTDIR="$stage" cmake --install "$b"
  } >"$work/logs/$name.log" 2>&1 || {
    tail -n 40 "$work/logs/$name.log" >&2
    die "$name failed (full log: $work/logs/$name.log)"
  }
  log "built $name in $((SECONDS - start))s"
}

build_http_parser() {
  # One C file; its Makefile targets ELF shared libraries, so compile directly.
  # HTTP_PARSER_STRICT=0 is what upstream's library target uses too.
  local b="$work/build/http-parser" start=$SECONDS
  mkdir -p "$b"
  "$cc" -O2 -DHTTP_PARSER_STRICT=0 -c "${srcdir[http-parser]}/http_parser.c" -o "$b/http_parser.o"
  "$triplet-ar" rcs "$dest/lib/libhttp_parser.a" "$b/http_parser.o"
  cp "${srcdir[http-parser]}/http_parser.h" "$dest/include/"
  log "built http-parser in $((SECONDS - start))s"
}

build_pcre2() {
  # JIT stays on, as in Debian's native libpcre2-8.
  cmake_build pcre2 "${srcdir[pcre2]}" \
    -DBUILD_STATIC_LIBS=ON -DPCRE2_BUILD_PCRE2_8=ON \
    -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
    -DPCRE2_SUPPORT_JIT=ON -DPCRE2_SUPPORT_UNICODE=ON \
    -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBZ=OFF \
    -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF
  rm -rf "$dest/man" "$dest/share/doc/pcre2"
}

build_libgit2() {
  # PCRE2_STATIC: without it pcre2.h declares the functions dllimport.
  # Transports: no HTTPS, SSH or WinHTTP (local repositories and plain http).
  cmake_build libgit2 "${srcdir[libgit2]}" \
    -DCMAKE_C_FLAGS=-DPCRE2_STATIC \
    -DBUILD_TESTS=OFF -DBUILD_CLI=OFF -DBUILD_EXAMPLES=OFF -DBUILD_FUZZERS=OFF \
    -DUSE_HTTPS=OFF -DUSE_WINHTTP=OFF -DUSE_SSH=OFF -DUSE_GSSAPI=OFF \
    -DUSE_NTLMCLIENT=OFF -DREGEX_BACKEND=pcre2 -DUSE_HTTP_PARSER=system \
    -DUSE_BUNDLED_ZLIB=OFF \
    "-DZLIB_INCLUDE_DIR=$sysroot/include" "-DZLIB_LIBRARY=$sysroot/lib/libz.a"
}

build_nghttp2() {
  # HAVE_CLOCK_GETTIME=0: mingw has both clock_gettime and GetTickCount64, and
  # with both 1.52's nghttp2_time.c calls a helper it compiled out (undefined
  # time_now_sec at link time). Windows should use GetTickCount64 anyway.
  cmake_build nghttp2 "${srcdir[nghttp2]}" \
    -DHAVE_CLOCK_GETTIME=0 \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_HTTP3=OFF \
    -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF
  rm -rf "$dest/share/doc/nghttp2" "$dest/share/nghttp2"
}

build_libidn2() {
  # Autotools only. Its configure finds no libunistring for mingw and then
  # builds the libunistring parts the library ships with into libidn2.a
  # itself (there is no --with-included-libunistring switch: the included
  # parts are the fallback), so no further mingw library is needed; that is
  # checked below. Only what the library needs is built: gl (gnulib),
  # unistring and lib, not the idn2 tool, tests, examples or translations.
  local b="$work/build/libidn2" start=$SECONDS
  mkdir -p "$b"
  {
    (cd "$b" && "${srcdir[libidn2]}/configure" --host="$triplet" --prefix="$prefix" CC="$cc" \
      CFLAGS="-O2 -DNDEBUG" --disable-shared --enable-static --disable-nls --disable-doc \
      --disable-gtk-doc --disable-valgrind-tests --disable-gcc-warnings \
      --without-libiconv-prefix --without-libunistring-prefix --without-libintl-prefix) &&
      make -C "$b/gl" -j "$jobs" && make -C "$b/unistring" -j "$jobs" && make -C "$b/lib" -j "$jobs" &&
      make -C "$b/lib" install DESTDIR="$stage"
  } >"$work/logs/libidn2.log" 2>&1 || {
    tail -n 40 "$work/logs/libidn2.log" >&2
    die "libidn2 failed (full log: $work/logs/libidn2.log)"
  }
  grep -q "^ac_cv_libunistring='no" "$b/config.log" ||
    die "libidn2's configure found a mingw libunistring to link instead of its own parts ($b/config.log)"
  # libtool's notes on the archive; nothing here reads them.
  rm -f "$dest/lib/libidn2.la"
  log "built libidn2 in $((SECONDS - start))s"
}

# nghttp2 and libidn2 need nothing else: build them alongside the pcre2 ->
# libgit2 chain (configure steps are single-threaded, so this pays off even
# on 2 cores).
build_nghttp2 &
nghttp2_pid=$!
build_libidn2 &
libidn2_pid=$!
build_http_parser
build_pcre2
build_libgit2
wait "$nghttp2_pid" || die "nghttp2 failed"
wait "$libidn2_pid" || die "libidn2 failed"
find "$dest" -type d -empty -delete

# ---------------------------------------------------------------- header-only
# Only these host headers are exposed to the cross compiler.
ho="$dest/header-only/include"
mkdir -p "$ho"
for h in boost tl; do
  [ -d "/usr/include/$h" ] || die "/usr/include/$h missing (run scripts/install-deps.sh)"
  ln -sfn "/usr/include/$h" "$ho/$h"
done

# ---------------------------------------------------------------- check
# Static link order: libgit2 before what it uses; Win32 system libs last.
# (mingw's gcc adds -ladvapi32 -lshell32 -luser32 -lkernel32 by itself; it is
# named here since libgit2 needs it.)
libs=(-lgit2 -lpcre2-8 -lhttp_parser -lz -lnghttp2 -lidn2 -lws2_32 -ladvapi32)
defs=(-DPCRE2_STATIC -DNGHTTP2_STATICLIB)
cat >"$dest/link-libs.txt" <<EOF
# Static Windows link against $prefix (after the program's own objects):
${libs[*]}
# Compile definitions for code that includes pcre2.h / nghttp2.h directly (idn2.h needs none):
${defs[*]}
# Include dirs: $prefix/include, $prefix/header-only/include; lib dir: $prefix/lib
EOF

chk="$work/build/check"
mkdir -p "$chk/repo"
cat >"$chk/check.c" <<'EOF'
#include <stdio.h>
#include <string.h>
#include <git2.h>
#include <nghttp2/nghttp2.h>
#include <idn2.h>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

int main(int argc, char **argv) {
  int major, minor, rev;
  git_repository *repo = NULL;
  int errcode;
  PCRE2_SIZE erroff;
  pcre2_code *re;
  uint8_t *ace = NULL;

  if (git_libgit2_init() < 1) return 10;
  git_libgit2_version(&major, &minor, &rev);
  /* a real repository round trip: zlib, filesystem, the win32 layer */
  if (argc > 1 && git_repository_init(&repo, argv[1], 0) != 0) {
    fprintf(stderr, "git_repository_init: %s\n", git_error_last()->message);
    return 11;
  }
  git_repository_free(repo);
  re = pcre2_compile((PCRE2_SPTR)"a+b", PCRE2_ZERO_TERMINATED, 0, &errcode, &erroff, NULL);
  if (re == NULL || pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) != 0) return 12;
  pcre2_code_free(re);
  /* UTS #46 mapping and NFC, the included libunistring parts at work: "BÜcher.test", its diaeresis combining */
  if (idn2_lookup_u8((const uint8_t *)"BU\xcc\x88" "cher.test", &ace, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK ||
      strcmp((const char *)ace, "xn--bcher-kva.test") != 0)
    return 13;
  idn2_free(ace);
  printf("libgit2 %d.%d.%d nghttp2 %s libidn2 %s\n", major, minor, rev, nghttp2_version(0)->version_str,
         idn2_check_version(NULL));
  git_libgit2_shutdown();
  return 0;
}
EOF
cat >"$chk/check.cpp" <<'EOF'
#include <boost/version.hpp>
#include <tl/expected.hpp>
#include <cstdio>

int main() {
  tl::expected<int, int> e = 3;
  std::printf("boost %d expected %d\n", BOOST_VERSION / 100000 * 100 + BOOST_VERSION / 100 % 1000, *e);
  return *e == 3 ? 0 : 1;
}
EOF
"$cc" -O2 -static "${defs[@]}" -I"$dest/include" "$chk/check.c" -o "$chk/check.exe" \
  -L"$dest/lib" "${libs[@]}" 2>"$work/logs/check.log" || { cat "$work/logs/check.log" >&2; die "test program did not link"; }
# Every object of every archive must resolve, not only those check.c pulls in.
"$cc" -static "${defs[@]}" -I"$dest/include" "$chk/check.c" -o "$chk/check-all.exe" -L"$dest/lib" \
  -Wl,--whole-archive -lgit2 -lpcre2-8 -lhttp_parser -lnghttp2 -lidn2 -Wl,--no-whole-archive "${libs[@]}" \
  2>>"$work/logs/check.log" || { cat "$work/logs/check.log" >&2; die "the archives hold unresolved symbols"; }
"$triplet-g++-posix" -std=c++20 -O1 -static -I"$dest/header-only/include" "$chk/check.cpp" -o "$chk/check-cxx.exe" \
  2>>"$work/logs/check.log" || { cat "$work/logs/check.log" >&2; die "header-only test did not compile"; }

wait "$wine_pid" || { cat "$work/logs/setup-wine.log" >&2; die "setup-wine.sh failed"; }
out="$("$here/wine-run.sh" "$chk/check.exe" "$chk/repo" | tr -d '\r')" || die "check.exe failed under wine"
[ -f "$chk/repo/.git/HEAD" ] || die "check.exe created no repository"
out_cxx="$("$here/wine-run.sh" "$chk/check-cxx.exe" | tr -d '\r')" || die "check-cxx.exe failed under wine"
log "check under wine: $out; $out_cxx"

# ---------------------------------------------------------------- install
{
  echo "$key"
  for p in "${packages[@]}"; do echo "built $p ${built[$p]}"; done
} >"$dest/build-stamp.txt"
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
mv "$dest" "$prefix"
rm -rf "$work/src" "$work/build" "$work/stage"
log "done in $((SECONDS - t0))s: $prefix"
log "link: $(sed -n 2p "$prefix/link-libs.txt")"
