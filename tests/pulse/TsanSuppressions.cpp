// libpulse is not built with ThreadSanitizer: the hand-over of its own objects between the
// caller and its loop thread (through its own atomics and semaphores) is invisible, so
// races reported inside its libraries are not ours. Our own state is still checked: the
// loop lock is a pthread mutex, whose lock and unlock are seen.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulse.so.0\n"
         "race:libpulsecommon-16.1.so\n";
}
