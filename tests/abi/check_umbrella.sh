#!/usr/bin/env bash
# tavric/tavric.h must include every public header, so a native caller that
# includes only the umbrella sees the whole surface.
set -euo pipefail
root=$1
cd "$root"
missing=0
while IFS= read -r h; do
  if ! grep -q "#include \"$h\"" tavric/tavric.h; then
    echo "tavric/tavric.h does not include $h" >&2
    missing=1
  fi
done < <(find tavric -name '*.h' ! -name '*_internal.h' ! -path tavric/tavric.h | sort)
exit $missing
