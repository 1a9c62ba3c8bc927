# shellcheck shell=bash
# root, out and jobs are common.sh's, which every stage sources first.
# shellcheck disable=SC2154
# Debian's own arm64 Python (3.11 on Debian 12) with NumPy and its headers,
# unpacked into a private folder for user-mode emulation (sourced after
# common.sh). The packages are fetched with `apt-get download` and unpacked
# with dpkg-deb, never installed: an arm64 python3 cannot be installed beside
# the machine's own, and nothing of the machine's changes but the arm64
# package lists (dpkg --add-architecture arm64).
#
#   root=$(arm64_python_root); qemu-aarch64 -L "$root" "$root/usr/bin/python3.11" ...

# The interpreter's version, and what it, its standard library, NumPy and the
# headers need, by Debian 12's package names.
arm64_python_version=3.11
arm64_python_packages=(
    libc6 libgcc-s1 libstdc++6 libgfortran5 libcrypt1 zlib1g libbz2-1.0 liblzma5 libexpat1
    libffi8 libssl3 libuuid1 libncursesw6 libtinfo6 libreadline8 libsqlite3-0 libdb5.3
    libtirpc3 libnsl2 libgssapi-krb5-2 libkrb5-3 libk5crypto3 libkrb5support0 libcom-err2
    libkeyutils1 libblas3 liblapack3
    python3.11-minimal libpython3.11-minimal libpython3.11-stdlib libpython3.11 libpython3.11-dev
    python3-numpy
)

# Prints the folder holding the unpacked arm64 Python, made on first use
# (stages that run side by side share it: one unpacks, the others wait).
arm64_python_root() {
    local root="$out/arm64-python"
    (
        flock 8
        [ -x "$root/usr/bin/python$arm64_python_version" ] && exit 0
        ensure_foreign_architecture arm64
        local work="$root.partial" deb
        rm -rf "$work"
        mkdir -p "$work/debs"
        (cd "$work/debs" && apt-get download -q "${arm64_python_packages[@]/%/:arm64}")
        for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
        # The BLAS and LAPACK that NumPy links are chosen by update-alternatives
        # at installation; unpacked, the reference ones are linked by hand.
        ln -sf blas/libblas.so.3 "$work/root/usr/lib/aarch64-linux-gnu/libblas.so.3"
        ln -sf lapack/liblapack.so.3 "$work/root/usr/lib/aarch64-linux-gnu/liblapack.so.3"
        rm -rf "$root"
        mv "$work/root" "$root"
        rm -rf "$work"
    ) 8>"$out/.arm64-python.lock" >&2 || return 1
    echo "$root"
}
