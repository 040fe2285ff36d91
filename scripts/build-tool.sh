# Sourced by the build scripts: the build tool and the build folder made for it.
#
# Ninja, which Debian's ninja-build brings (scripts/install-deps.sh installs
# it): with nothing changed it is done in a fraction of a second, where make
# runs every target's moc step and dependency check again. make only where
# Ninja is missing.
kv_generator() {
    if command -v ninja >/dev/null; then
        echo Ninja
    else
        echo "Unix Makefiles"
    fi
}

# A build folder made for another build tool is made afresh: CMake refuses to
# change the tool of a configured folder.
kv_fit_build_folder() { # FOLDER GENERATOR
    if [ -f "$1/CMakeCache.txt" ] && ! grep -qxF "CMAKE_GENERATOR:INTERNAL=$2" "$1/CMakeCache.txt"; then
        rm -rf "$1"
    fi
}
