# The sanitizer runtime's options of the test command, the fuzz script and the event day.
# Sourced; keeps options the caller exported and adds what they lack:
#   ASAN_OPTIONS   leaks checked, no abort on a report (the report and the exit status tell it)
#   UBSAN_OPTIONS  a stack with each report, and the first one ends the program
#
# intercept_tls_get_addr=0 works around a fault of the sanitizer runtime of GCC up to 13 and
# LLVM up to 16 (Debian 12's g++ 12 and clang 14): its __tls_get_addr interceptor misreads a
# dynamic TLS block, and at exit LeakSanitizer's tracer dies ("Tracer caught signal 11",
# "LeakSanitizer has encountered a fatal error") after a run that found nothing; a machine
# under load makes it likelier. Remove it once the build uses GCC 14 and clang 17 or later.

mv_add_option() {  # variable, option name, value: added unless the variable names that option
  local var=$1 name=$2 value=$3 current
  current=${!var-}
  case ":$current:" in
    *":$name="*) ;;
    *) current=${current:+$current:}$name=$value ;;
  esac
  export "$var=$current"
}

mv_add_option ASAN_OPTIONS detect_leaks 1
mv_add_option ASAN_OPTIONS abort_on_error 0
mv_add_option ASAN_OPTIONS intercept_tls_get_addr 0
mv_add_option UBSAN_OPTIONS print_stacktrace 1
mv_add_option UBSAN_OPTIONS halt_on_error 1
