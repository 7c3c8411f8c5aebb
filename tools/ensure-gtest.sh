#!/usr/bin/env bash
# Installs GoogleTest from Debian's packages when its headers are missing.
set -eu
if [ -f /usr/include/gtest/gtest.h ]; then exit 0; fi
if ! command -v apt-get >/dev/null 2>&1; then
  echo "error: GoogleTest is missing and apt-get is not available to install it (package libgtest-dev)" >&2
  exit 1
fi
sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
echo "installing GoogleTest (libgtest-dev) from Debian's packages"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libgtest-dev >/dev/null
