#!/usr/bin/env bash
# Builds the release artefacts into build/dist, reproducibly: the same commit
# gives the same bytes wherever it is checked out.
#   imgunpack_VERSION_amd64.deb, imgunpack_VERSION_arm64.deb
#                                    the Debian packages (Debian's hardened,
#                                    dynamically linked build)
#   imgunpack-VERSION-linux-x86_64.tar.gz, imgunpack-VERSION-linux-aarch64.tar.gz
#                                    bin/ (linked statically: runs on any Linux,
#                                    glibc or musl), share/man/man1/, the shell
#                                    completions under share/, examples/image.dat,
#                                    README (for someone who holds only the
#                                    tarball), LICENSE
#   imgunpack-VERSION-windows-x86_64.zip
#                                    imgunpack.exe, imgpack.exe, examples\image.dat,
#                                    README.txt (for someone who holds only the
#                                    zip), LICENSE.txt (CR LF)
#   imgunpack-VERSION.tar.gz         the source: the tree of the commit checked
#                                    out (git archive; uncommitted changes are
#                                    not in it)
#   imgunpack-VERSION-linux-ARCH-debug.tar.gz, imgunpack-VERSION-windows-x86_64-debug.zip
#                                    the separate debug files of every binary
#                                    above, for looking up a failure's location
#   SHA256SUMS
# File dates come from SOURCE_DATE_EPOCH (the last commit's date unless set);
# owners, modes and order in the archives are fixed; no build path reaches a
# binary.
#
# Needs (Debian's packages): cmake, g++, g++-aarch64-linux-gnu,
# g++-mingw-w64-x86-64-posix, dpkg-dev, python3, git, zlib for each target
# (zlib1g-dev, zlib1g-dev:arm64, libz-mingw-w64-dev), libpng-dev,
# libpng-dev:arm64, libdeflate-dev and libdeflate-dev:arm64, and Debian's
# source index, from which the Windows build makes libpng and libdeflate.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export TZ=UTC LC_ALL=C.UTF-8
umask 022
version=$(sed -n 's/^project(imgunpack VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
jobs=$(nproc)
dist=$top/build/dist
stage=$top/build/dist-stage
rm -rf "$dist" "$stage"
mkdir -p "$dist" "$stage"

# Debian's hardening for every Linux binary: fortified functions, stack
# protector, full RELRO with BIND_NOW, PIE. dpkg-buildflags also maps the
# source folder to "." in what the compiler records, and asks for debug
# information, which goes to the separate debug files.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
flags() {  # ARCH WHAT
  DEB_HOST_ARCH=$1 dpkg-buildflags --get "$2"
}

# One line for each step, so a run of a few minutes says where it is.
say() { echo "make-dist: $*"; }

# build FOLDER ARCH [cmake options...]: imgunpack (and the sample maker) in
# build/FOLDER.
build_linux() {
  local folder=$1 arch=$2
  shift 2
  say "building build/$folder ($arch)"
  cmake -S . -B "build/$folder" -DCMAKE_BUILD_TYPE=Release -DIMGUNPACK_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$(flags "$arch" CPPFLAGS) $(flags "$arch" CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags "$arch" LDFLAGS)" "$@" >/dev/null
  cmake --build "build/$folder" -j "$jobs" --target imgunpack imgpack make_sample >/dev/null
}

# split OBJCOPY STRIP BINARY OUT DEBUG: OUT is BINARY stripped, linked by
# name and checksum to DEBUG, which holds its symbols and debug information.
split() {
  "$1" --only-keep-debug "$3" "$5"
  chmod 0644 "$5"
  "$2" --remove-section=.comment -o "$4" "$3"
  (cd "$(dirname "$5")" && "$1" --add-gnu-debuglink="$(basename "$5")" "$4")
}

arm64_cross=(--toolchain cmake/aarch64-linux-gnu.cmake)
build_linux dist-linux amd64
build_linux dist-linux-static amd64 -DIMGUNPACK_STATIC=ON
build_linux dist-arm64 arm64 "${arm64_cross[@]}"
build_linux dist-arm64-static arm64 "${arm64_cross[@]}" -DIMGUNPACK_STATIC=ON

for arch in amd64 arm64; do
  mkdir -p "$stage/$arch/deb" "$stage/$arch/tar"
done
for program in imgunpack imgpack; do
  split objcopy strip "build/dist-linux/$program" "$stage/amd64/deb/$program" \
    "$stage/amd64/deb/$program.debug"
  split objcopy strip "build/dist-linux-static/$program" "$stage/amd64/tar/$program" \
    "$stage/amd64/tar/$program.debug"
  split aarch64-linux-gnu-objcopy aarch64-linux-gnu-strip "build/dist-arm64/$program" \
    "$stage/arm64/deb/$program" "$stage/arm64/deb/$program.debug"
  split aarch64-linux-gnu-objcopy aarch64-linux-gnu-strip "build/dist-arm64-static/$program" \
    "$stage/arm64/tar/$program" "$stage/arm64/tar/$program.debug"
done

# The Windows binary: no link time in its header, no build path in it.
say "building build/dist-windows (Windows, x86-64)"
cmake -S . -B build/dist-windows --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DIMGUNPACK_TESTS=OFF -DCMAKE_CXX_FLAGS="-g -ffile-prefix-map=$top=." >/dev/null
cmake --build build/dist-windows -j "$jobs" --target imgunpack imgpack >/dev/null
mkdir -p "$stage/windows"
windows_exe=$stage/windows/imgunpack.exe
for program in imgunpack imgpack; do
  split x86_64-w64-mingw32-objcopy x86_64-w64-mingw32-strip "build/dist-windows/$program.exe" \
    "$stage/windows/$program.exe" "$stage/windows/$program.exe.debug"
done

for page in imgunpack imgpack; do
  gzip -9n <"doc/$page.1" >"$stage/$page.1.gz"
done

# The libraries the amd64 binary needs, as dpkg-shlibdeps finds them; it
# wants a source package's control file to work in. The arm64 binary is the
# same program built for another CPU and needs the same packages.
shlibs=$stage/shlibs
mkdir -p "$shlibs/debian"
printf 'Source: imgunpack\n\nPackage: imgunpack\nArchitecture: amd64\n' >"$shlibs/debian/control"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O "$stage/amd64/deb/imgunpack" "$stage/amd64/deb/imgpack" \
  2>/dev/null | sed -n 's/^shlibs:Depends=//p')

# The demo's archive, for the commands of the READMEs to run on.
build/dist-linux/tools/make_sample "$stage/image.dat"
chmod 0644 "$stage/image.dat"

# The shell completions: install_completions ROOT ZSH-FOLDER
install_completions() {
  install -D -m 0644 completions/imgpack.bash "$1/share/bash-completion/completions/imgpack"
  install -D -m 0644 completions/_imgpack "$1/share/zsh/$2/_imgpack"
  install -D -m 0644 completions/imgpack.fish "$1/share/fish/vendor_completions.d/imgpack.fish"
}

# ---- The Debian packages -------------------------------------------------
make_deb() {  # ARCH
local arch=$1
deb=$stage/$arch/package
doc=$deb/usr/share/doc/imgunpack
for program in imgunpack imgpack; do
  install -D -m 0755 "$stage/$arch/deb/$program" "$deb/usr/bin/$program"
  install -D -m 0644 "$stage/$program.1.gz" "$deb/usr/share/man/man1/$program.1.gz"
done
install_completions "$deb/usr" vendor-completions
install -D -m 0644 "$stage/image.dat" "$doc/examples/image.dat"
install -d -m 0755 "$doc"
gzip -9n <README.md >"$doc/README.md.gz"
for page in doc/*.md; do
  gzip -9n <"$page" >"$doc/$(basename "$page").gz"
done
chmod 0644 "$doc"/*.md.gz
{
  printf 'imgunpack (%s) unstable; urgency=medium\n\n' "$version"
  printf '  * Release %s; see CHANGELOG.md in the source for what it holds.\n\n' "$version"
  printf ' -- The imgunpack authors <imgunpack@example.org>  %s\n' \
    "$(date -u -d "@$SOURCE_DATE_EPOCH" -R)"
} | gzip -9n >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
cat >"$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: imgunpack
Upstream-Contact: The imgunpack authors <imgunpack@example.org>

Files: *
Copyright: 2026 The imgunpack authors
License: Expat

License: Expat
$(sed -e 's/^$/./' -e 's/^/ /' LICENSE)
EOF
chmod 0644 "$doc/copyright"

installed_size=$(du -k -s --apparent-size "$deb" | cut -f1)
mkdir -p "$deb/DEBIAN"
cat >"$deb/DEBIAN/control" <<EOF
Package: imgunpack
Version: $version
Architecture: $arch
Maintainer: The imgunpack authors <imgunpack@example.org>
Installed-Size: $installed_size
Depends: $depends
Section: graphics
Priority: optional
Description: unpack an image.dat archive into 16-bit BMP files
 imgunpack reads the archive image.dat in the current directory, a plain
 sequence of images with 16-bit 5-5-5 pixels and stored names, and writes
 every image as an uncompressed 16-bit BMP file under its stored name.
 .
 It prints one summary line, one progress line per image and a final line,
 and ends a failed run with a short report on standard error and exit
 status 1. Names that would lead out of the current directory, links and
 the archive itself are refused before anything is written, and large
 images are written straight from the archive, so memory does not grow with
 the image.
 .
 imgpack, its companion, lists what an archive holds and what imgunpack
 would do with each entry, extracts all of it or chosen entries (making
 folders, keeping existing files), draws an HTML contact sheet of it, and
 builds archives from BMP files or replaces entries of one, so that
 unpacked images can be edited and put back.
EOF
(cd "$deb" && find usr -type f | sort | xargs md5sum) >"$deb/DEBIAN/md5sums"
chmod 0644 "$deb/DEBIAN/control" "$deb/DEBIAN/md5sums"
find "$deb" -type d -exec chmod 0755 {} +
find "$deb" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$deb" "$dist/imgunpack_${version}_${arch}.deb" >/dev/null
}
say "packing the Debian packages, the tarballs and the zip"
make_deb amd64
make_deb arm64


# ---- The Linux tarballs, and the debug files of every Linux binary -------
tarball() {  # FOLDER NAME: FOLDER/NAME packed as NAME.tar.gz
  find "$1/$2" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -C "$1" -cf - "$2" | gzip -9n >"$dist/$2.tar.gz"
}
for pair in amd64:x86_64 arm64:aarch64; do
  arch=${pair%%:*}
  cpu=${pair##*:}
  name=imgunpack-$version-linux-$cpu
  tree=$stage/$arch/$name
  for program in imgunpack imgpack; do
    install -D -m 0755 "$stage/$arch/tar/$program" "$tree/bin/$program"
    install -D -m 0644 "doc/$program.1" "$tree/share/man/man1/$program.1"
  done
  install_completions "$tree" site-functions
  install -D -m 0644 "$stage/image.dat" "$tree/examples/image.dat"
  # Lines that mark an example the tests do not run are for the tests alone.
  sed -e '/^#not-run:/d' -e "s/VERSION/$version/g" -e "s/ARCH/$cpu/g" doc/README-linux.txt >"$tree/README"
  chmod 0644 "$tree/README"
  install -m 0644 LICENSE "$tree/"
  find "$tree" -type d -exec chmod 0755 {} +
  tarball "$stage/$arch" "$name"
  # bin/imgunpack.debug for the tarball's binary, deb/imgunpack.debug for
  # the package's /usr/bin/imgunpack.
  debug=$stage/$arch/$name-debug
  for program in imgunpack imgpack; do
    install -D -m 0644 "$stage/$arch/tar/$program.debug" "$debug/bin/$program.debug"
    install -D -m 0644 "$stage/$arch/deb/$program.debug" "$debug/deb/$program.debug"
  done
  find "$debug" -type d -exec chmod 0755 {} +
  tarball "$stage/$arch" "$name-debug"
done

# ---- The Windows zip -----------------------------------------------------
sed -e '/^#not-run:/d' -e "s/VERSION/$version/g" doc/README-windows.txt >"$stage/README-windows.txt"
python3 - "$dist" "imgunpack-$version-windows-x86_64" "$stage/windows" \
  "$stage/README-windows.txt" LICENSE "$stage/image.dat" <<'EOF'
import os, sys, time, zipfile
dist, folder, built, readme, licence, sample = sys.argv[1:]
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]  # zip dates start in 1980
def text(path):  # text files with CR LF, as Windows editors expect
    with open(path, "rb") as f:
        return f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
def binary(path):
    with open(path, "rb") as f:
        return f.read()
def pack(out, top, members):
    with zipfile.ZipFile(out, "w") as z:
        for name, data in members:
            info = zipfile.ZipInfo(f"{top}/{name}", date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 0
            info.external_attr = 0x20  # archive bit only
            z.writestr(info, data, compresslevel=9)
programs = ["imgpack.exe", "imgunpack.exe"]
pack(f"{dist}/{folder}.zip", folder,
     [(p, binary(f"{built}/{p}")) for p in programs] +
     [("LICENSE.txt", text(licence)), ("README.txt", text(readme)),
      ("examples/image.dat", binary(sample))])
pack(f"{dist}/{folder}-debug.zip", f"{folder}-debug",
     [(f"{p}.debug", binary(f"{built}/{p}.debug")) for p in programs])
EOF

# ---- The source ------------------------------------------------------------
# git archive dates every file by the commit, so it is the same bytes from
# any clone of it.
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  say "warning: the source tarball holds the last commit, not the changes in the work tree"
fi
git archive --format=tar --prefix="imgunpack-$version/" HEAD | gzip -9n >"$dist/imgunpack-$version.tar.gz"

(cd "$dist" && sha256sum ./*.deb ./*.tar.gz ./*.zip | sed 's| \./| |' >SHA256SUMS)
rm -rf "$stage"
say "the release artefacts, in ${dist#"$top"/}/:"
(cd "$dist" && ls -l --time-style=+ ./* | awk '{ printf "  %-52s %10s bytes\n", substr($NF, 3), $5 }')
