// cpp-httplib, the tests' HTTP receiver, is a shared library built without ThreadSanitizer: its
// atomics are invisible to the sanitizer, so the copies and compares it makes between its own
// threads are reported as races. Those reports are about the library, not about this program;
// the program's code and the test code around the server stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
