# Shared by the stand-ins: records one call, its arguments byte-exact, for the tests to read.
: "${ZUL_TEST_LOG:?the tests set ZUL_TEST_LOG to their log folder}"

# record_call NAME ARG...: NAME.PID.argv holds the arguments, each ended by a NUL byte; the
# line "NAME PID" is appended to calls last, so that a listed call is complete.
record_call() {
  name=$1
  shift
  if [ $# -gt 0 ]; then printf '%s\0' "$@"; fi > "$ZUL_TEST_LOG/$name.$$.argv"
  printf '%s %s\n' "$name" "$$" >> "$ZUL_TEST_LOG/calls"
}
