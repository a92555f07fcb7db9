#!/usr/bin/env bash
# Installs every Debian package the build, the tests and their peers need.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev lld libgtest-dev libgmock-dev libbenchmark-dev
      libzip-dev zipcmp zipmerge ziptool zip unzip pigz libarchive-tools p7zip-full libsqlite3-dev sqlite3 libcurl4-openssl-dev libxml2-dev
      libxml2-utils liburiparser-dev zlib1g-dev libdeflate-dev media-types apache2 lighttpd lighttpd-mod-webdav python3 python3-pyftpdlib curl
      binutils openssl apache2-utils activemq valgrind strace)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
