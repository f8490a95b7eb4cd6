#!/usr/bin/env bash
# Installs the Debian packages the build, tests and tools need; does nothing
# when they are all present already.
set -euo pipefail

# The round and sweep fan-out tools and their tests need GNU parallel, an sshd,
# rsync and a Slurm cluster with munge, their multi-host tests iproute2 (network
# namespaces, links, tc); report rendering is checked in Chromium. The Python
# module builds with pybind11 and is tested with pytest on numpy and pandas.
packages=(cmake ninja-build g++ clang-format libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
          libcli11-dev jq python3 parallel openssh-server openssh-client rsync slurm-wlm munge
          chromium iproute2 pybind11-dev python3-numpy python3-pandas python3-pytest "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
