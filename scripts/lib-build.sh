# SPDX-License-Identifier: BSD-2-Clause
# Sourced by the set-up scripts. A build folder that came along with a copy
# of the tree (or was made for another one) names the other tree's source
# and build folders in its CMakeCache.txt, and CMake refuses it. Such a
# folder is removed, with one line on standard error, so that the next
# configure makes it afresh; a folder of this tree is left as it is.
remake_foreign_build() {
    local root=$1 dir=$2 cache source made
    cache=$dir/CMakeCache.txt
    [ -f "$cache" ] || return 0
    source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
    made=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
    if [ -n "$source" ] && [ -n "$made" ] && [ -d "$source" ] && [ -d "$made" ] &&
        [ "$(cd "$source" && pwd -P)" = "$(cd "$root" && pwd -P)" ] &&
        [ "$(cd "$made" && pwd -P)" = "$(cd "$dir" && pwd -P)" ]; then
        return 0
    fi
    echo "$dir was configured for ${source:-another tree} in ${made:-another folder}: making it anew" >&2
    rm -rf "$dir"
}
