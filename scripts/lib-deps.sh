# SPDX-License-Identifier: BSD-2-Clause
# Installs the Debian packages named in scripts/deps.d/*.txt that are not
# installed yet. Sourced by the set-up scripts. Package installs must not
# start services on the way (a started time daemon would steer the clock),
# so a deny-all policy-rc.d is in place while apt runs, if none is already.
install_missing_packages() {
    local root=$1 pkgs missing=() p policy_made=0
    pkgs=$(cat "$root"/scripts/deps.d/*.txt | sed 's/#.*//' | tr -s ' \n' '\n' | sort -u)
    for p in $pkgs; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        policy_made=1
    fi
    local rc=0
    { apt-get -o DPkg::Lock::Timeout=900 update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
        --no-install-recommends "${missing[@]}"; } || rc=$?
    [ $policy_made -eq 1 ] && rm -f /usr/sbin/policy-rc.d
    # chrony, Prometheus and node_exporter are only test peers, always
    # started by the tests themselves (chronyd with -x): their services must
    # never start on this machine at boot (chronyd would steer its clock).
    for p in chrony prometheus prometheus-node-exporter; do
        printf '%s\n' "${missing[@]}" | grep -qx "$p" || continue
        systemctl disable "$p.service" >/dev/null 2>&1 || true
        update-rc.d "$p" disable >/dev/null 2>&1 || true
    done
    return $rc
}

# Unpacks the packages named in scripts/deps.d/unpack.list into
# $root/build-deps/PACKAGE/ without installing them: apt-get download and
# dpkg-deb -x, so that no maintainer script runs and nothing is set up on
# the machine. A package already unpacked at the candidate version is kept.
unpack_listed_packages() {
    local root=$1 list=$1/scripts/deps.d/unpack.list p version dest tmp
    [ -f "$list" ] || return 0
    for p in $(sed 's/#.*//' "$list"); do
        dest=$root/build-deps/$p
        version=$(apt-cache policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: //p')
        if [ -z "$version" ] || [ "$version" = "(none)" ]; then
            apt-get -o DPkg::Lock::Timeout=900 update -qq || return 1
            version=$(apt-cache policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: //p')
        fi
        [ -f "$dest/.version" ] && [ "$(cat "$dest/.version")" = "$version" ] && continue
        tmp=$(mktemp -d)
        chown _apt "$tmp" 2>/dev/null || chmod 755 "$tmp"   # apt's download user writes here
        (cd "$tmp" && apt-get download -qq "$p") || { rm -rf "$tmp"; return 1; }
        rm -rf "$dest"
        mkdir -p "$dest"
        dpkg-deb -x "$tmp"/"$p"_*.deb "$dest" || { rm -rf "$tmp"; return 1; }
        echo "$version" >"$dest/.version"
        rm -rf "$tmp"
        echo "unpacked $p $version into $dest"
    done
}
