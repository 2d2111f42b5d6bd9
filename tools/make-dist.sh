#!/usr/bin/env bash
# Builds the release artefacts into build/dist, reproducibly: the same commit
# gives the same bytes wherever it is checked out.
#   imgunpack_VERSION_amd64.deb              the Debian package
#   imgunpack-VERSION-linux-x86_64.tar.gz    bin/, share/man/man1/, README, LICENSE
#   imgunpack-VERSION-windows-x86_64.zip     imgunpack.exe, README and LICENSE (CR LF)
#   SHA256SUMS
# File dates come from SOURCE_DATE_EPOCH (the last commit's date unless set);
# owners, modes and order in the archives are fixed; no build path reaches a
# binary.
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

# The Linux binary, with Debian's hardening: fortified functions, stack
# protector, full RELRO with BIND_NOW, PIE. dpkg-buildflags also maps the
# source folder to "." in what the compiler records.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build/dist-linux -DCMAKE_BUILD_TYPE=Release -DIMGUNPACK_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build build/dist-linux -j "$jobs" --target imgunpack make_sample >/dev/null
linux_bin=$stage/imgunpack
strip --remove-section=.comment --remove-section=.note -o "$linux_bin" build/dist-linux/imgunpack

# The Windows binary: no link time in its header, no build path in it.
cmake -S . -B build/dist-windows --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DIMGUNPACK_TESTS=OFF -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$top=." >/dev/null
cmake --build build/dist-windows -j "$jobs" --target imgunpack >/dev/null
windows_exe=$stage/imgunpack.exe
x86_64-w64-mingw32-strip -o "$windows_exe" build/dist-windows/imgunpack.exe

manpage=$stage/imgunpack.1.gz
gzip -9n <doc/imgunpack.1 >"$manpage"

# ---- The Debian package --------------------------------------------------
deb=$stage/deb
doc=$deb/usr/share/doc/imgunpack
install -D -m 0755 "$linux_bin" "$deb/usr/bin/imgunpack"
install -D -m 0644 "$manpage" "$deb/usr/share/man/man1/imgunpack.1.gz"
install -d -m 0755 "$doc"
gzip -9n <README.md >"$doc/README.md.gz"
chmod 0644 "$doc/README.md.gz"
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

# The libraries the binary needs, as dpkg-shlibdeps finds them; it wants a
# source package's control file to work in.
shlibs=$stage/shlibs
mkdir -p "$shlibs/debian"
printf 'Source: imgunpack\n\nPackage: imgunpack\nArchitecture: amd64\n' >"$shlibs/debian/control"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O "$deb/usr/bin/imgunpack" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
installed_size=$(du -k -s --apparent-size "$deb" | cut -f1)
mkdir -p "$deb/DEBIAN"
cat >"$deb/DEBIAN/control" <<EOF
Package: imgunpack
Version: $version
Architecture: amd64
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
EOF
(cd "$deb" && find usr -type f | sort | xargs md5sum) >"$deb/DEBIAN/md5sums"
chmod 0644 "$deb/DEBIAN/control" "$deb/DEBIAN/md5sums"
find "$deb" -type d -exec chmod 0755 {} +
find "$deb" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$deb" "$dist/imgunpack_${version}_amd64.deb" >/dev/null

# ---- The Linux tarball ---------------------------------------------------
name=imgunpack-$version-linux-x86_64
tree=$stage/$name
install -D -m 0755 "$linux_bin" "$tree/bin/imgunpack"
install -D -m 0644 doc/imgunpack.1 "$tree/share/man/man1/imgunpack.1"
install -m 0644 README.md LICENSE "$tree/"
find "$tree" -type d -exec chmod 0755 {} +
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
  --format=gnu -C "$stage" -cf - "$name" | gzip -9n >"$dist/$name.tar.gz"

# ---- The Windows zip -----------------------------------------------------
python3 - "$dist/imgunpack-$version-windows-x86_64.zip" "imgunpack-$version-windows-x86_64" \
  "$windows_exe" README.md LICENSE <<'EOF'
import os, sys, time, zipfile
out, folder, exe, readme, licence = sys.argv[1:]
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]  # zip dates start in 1980
def text(path):  # text files with CR LF, as Windows editors expect
    with open(path, "rb") as f:
        return f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
with open(exe, "rb") as f:
    members = [("imgunpack.exe", f.read()), ("LICENSE.txt", text(licence)), ("README.txt", text(readme))]
with zipfile.ZipFile(out, "w") as z:
    for name, data in members:
        info = zipfile.ZipInfo(f"{folder}/{name}", date_time=stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 0
        info.external_attr = 0x20  # archive bit only
        z.writestr(info, data, compresslevel=9)
EOF

(cd "$dist" && sha256sum ./*.deb ./*.tar.gz ./*.zip | sed 's| \./| |' >SHA256SUMS)
rm -rf "$stage"
ls -l "$dist"
