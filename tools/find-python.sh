#!/usr/bin/env bash
# Prints the path of a working CPython 3.13 interpreter, or explains where it looked and fails.
set -u
candidates=()
command -v python3.13 >/dev/null 2>&1 && candidates+=("$(command -v python3.13)")
candidates+=(/usr/bin/python3.13 /usr/local/bin/python3.13)
if command -v pyenv >/dev/null 2>&1; then
  root=$(pyenv root 2>/dev/null)
  [ -n "$root" ] && for p in "$root"/versions/3.13.*/bin/python3.13; do candidates+=("$p"); done
fi
for p in "${HOME:-/root}"/.pyenv/versions/3.13.*/bin/python3.13; do candidates+=("$p"); done
for p in "${candidates[@]}"; do
  [ -x "$p" ] || continue
  if "$p" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 13) else 1)' >/dev/null 2>&1; then
    echo "$p"
    exit 0
  fi
done
{
  echo "error: no working CPython 3.13 interpreter found."
  echo "looked for: python3.13 on PATH, /usr/bin/python3.13, /usr/local/bin/python3.13,"
  echo "            \$(pyenv root)/versions/3.13.*/bin/python3.13 and ~/.pyenv/versions/3.13.*/bin/python3.13"
  echo "install CPython 3.13 (for example 'pyenv install 3.13') and run this command again."
} >&2
exit 1
