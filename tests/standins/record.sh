# shellcheck shell=sh
# Shared by the stand-ins: records one call, byte-exact, for the tests to read.
: "${ZUL_TEST_LOG:?the tests set ZUL_TEST_LOG to their log folder}"

# Every record of a call is a file NAME.PID.KIND in $ZUL_TEST_LOG holding entries each ended
# by a NUL byte; the line "NAME PID" in calls lists the call once all its records are there.

# record_argv NAME ARG...: NAME.PID.argv holds the arguments.
record_argv() {
  name=$1
  shift
  if [ $# -gt 0 ]; then printf '%s\0' "$@"; fi >"$ZUL_TEST_LOG/$name.$$.argv"
}

# record_env NAME: NAME.PID.env holds the environment, one VAR=value entry each.
record_env() {
  env -0 >"$ZUL_TEST_LOG/$1.$$.env"
}

# record_done NAME: lists the call in calls, last.
record_done() {
  printf '%s %s\n' "$1" "$$" >>"$ZUL_TEST_LOG/calls"
}

# record_call NAME ARG...: records the arguments and lists the call.
record_call() {
  record_argv "$@"
  record_done "$1"
}
