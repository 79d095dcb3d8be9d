# shellcheck shell=bash
# Setting up a machine for zul's scripts: the packages of the lists in the tree, the testbed's
# sshd, and building as the checkout's owner. Sourced by test.sh and testbed/demo; nothing is
# looked up when it is sourced, so that a fresh machine gets its programs first.

ZUL_CHECKOUT=$(dirname "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")")
# The testbed's sshd is taken from the package, never installed: installing openssh-server
# would make an account and host keys and enable a host-wide sshd for the next boot.
ZUL_SSHD_CACHE=/var/cache/zul-testbed

# The packages named in the given lists (files relative to the checkout), comments dropped.
zul_packages() {
  local list
  for list; do
    if [ -f "$ZUL_CHECKOUT/$list" ]; then grep -v '^[[:space:]]*\(#\|$\)' "$ZUL_CHECKOUT/$list"; fi
  done
}

# Installs those of the given Debian packages that are missing, without recommends, with a
# policy-rc.d that keeps package scripts from starting services on the host.
zul_install_missing() {
  local missing=() p
  for p; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or with sudo, to install them)" >&2
    return 1
  fi
  echo "== Installing ${missing[*]}"
  # In a subshell, whose traps are its own: the caller's stay as they were. The policy goes
  # however the install ends, so that later installs start services again.
  (
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || exit
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      trap 'rm -f /usr/sbin/policy-rc.d' EXIT
      trap 'exit 130' INT
      trap 'exit 143' TERM
      printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
      chmod +x /usr/sbin/policy-rc.d
    fi
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  )
}

# The testbed's sshd, fetched or not.
zul_sshd() { echo "$ZUL_SSHD_CACHE/current/usr/sbin/sshd"; }
zul_sftp_server() { echo "$ZUL_SSHD_CACHE/current/usr/lib/openssh/sftp-server"; }

# Unpacks openssh-server and openssh-sftp-server, of the version apt offers, into the cache
# (once per version). Their libraries come from the testbed's package list.
zul_fetch_sshd() {
  local version
  version=$(apt-cache policy openssh-server 2>/dev/null | sed -n 's/^ *Candidate: //p')
  if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    apt-get update -qq
    version=$(apt-cache policy openssh-server | sed -n 's/^ *Candidate: //p')
  fi
  local dir="$ZUL_SSHD_CACHE/openssh-server_${version//:/%}"
  if [ ! -x "$dir/usr/sbin/sshd" ]; then
    echo "== Unpacking sshd $version (not installed) into $ZUL_SSHD_CACHE"
    mkdir -p "$ZUL_SSHD_CACHE"
    local tmp deb
    tmp=$(mktemp -d "$ZUL_SSHD_CACHE/fetch.XXXXXX")
    # Downloaded as root into a root-only folder, so apt's sandbox user is not wanted.
    if ! (cd "$tmp" && apt-get -qq -o APT::Sandbox::User=root download \
      "openssh-server=$version" "openssh-sftp-server=$version"); then
      rm -rf "$tmp"
      return 1
    fi
    mkdir "$tmp/root"
    for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$tmp/root"; done
    rm -rf "$dir"
    mv "$tmp/root" "$dir"
    rm -rf "$tmp"
  fi
  ln -sfn "$(basename "$dir")" "$ZUL_SSHD_CACHE/current"
}

# Everything that test.sh or the demo needs on this machine, installed or fetched.
zul_prepare_machine() {
  # shellcheck disable=SC2046 # one package a word
  zul_install_missing $(zul_packages "$@") || return 1
  # Only root can run the testbed; for anybody else its tests are skipped.
  [ "$(id -u)" -ne 0 ] || zul_fetch_sshd
}

zul_owner_uid() { stat -c %u "$ZUL_CHECKOUT"; }

# Runs a command as the checkout's owner, with that owner's home (a build run through sudo
# must not leave root's files in the user's tree); directly when root owns the checkout.
zul_as_owner() {
  local uid gid home
  uid=$(zul_owner_uid)
  if [ "$uid" -eq 0 ] || [ "$(id -u)" -ne 0 ]; then
    "$@"
    return
  fi
  gid=$(stat -c %g "$ZUL_CHECKOUT")
  home=$(getent passwd "$uid" | cut -d: -f6) || home=
  # An owner without an account has no groups to take; --init-groups would fail for it.
  local groups=--init-groups
  [ -n "$home" ] || groups=--clear-groups
  env HOME="${home:-/}" setpriv --reuid="$uid" --regid="$gid" "$groups" -- "$@"
}

# Gives the checkout's owner back whatever root made under the given folders of the checkout.
zul_hand_back() {
  local uid gid dir
  uid=$(zul_owner_uid)
  [ "$uid" -ne 0 ] && [ "$(id -u)" -eq 0 ] || return 0
  gid=$(stat -c %g "$ZUL_CHECKOUT")
  for dir; do
    [ -e "$ZUL_CHECKOUT/$dir" ] || continue
    find "$ZUL_CHECKOUT/$dir" -xdev -uid 0 -exec chown -h "$uid:$gid" {} +
  done
}
