#!/usr/bin/env bash
# Holds every manual page of the tree to what a reader sees: groff renders it without a
# warning, and no optional part of a synopsis or an item is glued to the word before it
# ("--tag T[--delta"), which happens when a page alternates fonts without a space.
#
#   man_pages_test.sh SOURCE-DIR
set -euo pipefail
source=$(cd "$1" && pwd)
status=0
for page in "$source"/man/*.[0-9]; do
  name=${page#"$source"/}
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1) || true
  if [ -n "$warnings" ]; then
    echo "FAIL: $name: groff warns: $warnings" >&2
    status=1
  fi
  # Rendered wide, so that a synopsis stays on one line; the formatting is taken out.
  text=$(LC_ALL=C.UTF-8 MANWIDTH=400 groff -man -Tutf8 -rLL=400n -P-cbou "$page" 2>/dev/null)
  glued=$(printf '%s\n' "$text" | grep -nE '[]_.[:alnum:]][[]' || true)
  if [ -n "$glued" ]; then
    echo "FAIL: $name: an optional part is glued to the word before it:" >&2
    printf '%s\n' "$glued" >&2
    status=1
  fi
done

# Every page of the update's side leads to the integration guide.
guide=/usr/share/doc/libmirelo-update-client-dev/integration-guide.md
for page in "$source"/man/*.[0-9]; do
  case $(basename "$page") in mirelo-meeting-helper.1) continue ;; esac
  text=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -rLL=400n -P-cbou "$page" 2>/dev/null | tr -s ' \n' ' ')
  if [[ "$text" != *"$guide"* ]]; then
    echo "FAIL: ${page#"$source"/} does not name the integration guide $guide" >&2
    status=1
  fi
done

# Every function of the C interface is a name of its section-3 page, so that man finds it.
names=$(sed -n '/^\.SH NAME/,/^\.SH SYNOPSIS/p' "$source/man/mirelo_update_client.3" | tr -s ', \n' '\n\n\n')
for function in $(grep -o 'MIRELO_CLIENT_API [^(]*(' "$source/client/include/mirelo/update_client_c.h" |
                  sed 's/.*[ *]\(mirelo_[a-z_]*\)(/\1/'); do
  if ! grep -qx "$function" <<<"$names"; then
    echo "FAIL: $function is not named in mirelo_update_client.3" >&2
    status=1
  fi
done
exit $status
