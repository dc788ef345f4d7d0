#!/bin/bash
# The compiler launcher of the alone checks (ks_alone_checks): runs the compile it is given
# (through the rest of the launcher, ccache say) with -fsyntax-only, then leaves an empty object
# where the build expects one, so that the check runs again only when the file or a header
# changes. The dependency file is written as in a real compile.
out=
prev=
for arg in "$@"; do
  [[ $prev == -o ]] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit
[[ -n $out ]] && : >"$out"
