#!/bin/sh
# intrinsicsAtO0.sh "OBJECT;OBJECT;...": fails, naming them, when an object compiled at -O0
# leaves an intrinsic (_mm_*, _mm256_*, ...) undefined: no library defines one out of line, so
# such an object does not link.
status=0
IFS=';'
for object in $1; do
   missing=$(nm --undefined-only --demangle "$object" | grep -E '_mm[0-9]*_|__builtin_ia32')
   if [ -n "$missing" ]; then
      echo "$object needs intrinsics no library defines:"
      echo "$missing"
      status=1
   fi
done
[ -n "$1" ] || { echo "no objects given"; status=1; }
exit $status
