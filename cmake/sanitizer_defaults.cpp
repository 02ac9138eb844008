// Linked into every program of a sanitizer build: a report that stops the
// program exits with 86, a code none of our own failures uses, so a test that
// expects a failure (exit 1) cannot pass over a sanitizer's stop. A child's
// status passes on unchanged, so in such a build a child's 86 looks the same. The environment's
// *SAN_OPTIONS still apply on top.
extern "C" {
const char* __asan_default_options() { return "exitcode=86"; }
const char* __ubsan_default_options() { return "exitcode=86:halt_on_error=1"; }
const char* __tsan_default_options() { return "exitcode=86"; }
}
