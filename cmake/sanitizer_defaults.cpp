// Linked into every program of a sanitizer build: a report that stops the
// program exits with 86, a code no command uses, so a test that expects a
// failure (exit 1) cannot pass over a sanitizer's stop. The environment's
// *SAN_OPTIONS still apply on top.
extern "C" {
const char* __asan_default_options() { return "exitcode=86"; }
const char* __ubsan_default_options() { return "exitcode=86:halt_on_error=1"; }
const char* __tsan_default_options() { return "exitcode=86"; }
}
