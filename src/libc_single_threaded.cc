// Linked into the portable addon only. The static C++ runtime reads glibc's
// __libc_single_threaded (glibc 2.32 and later) to skip atomic reference
// counts; this hidden definition satisfies it on any glibc, and 0 ("maybe
// several threads") keeps every count atomic.
extern "C" __attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
