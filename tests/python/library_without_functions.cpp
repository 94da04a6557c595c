// A shared library with one function of its own and none of framelens's: the module must
// refuse it by naming the functions it lacks.
extern "C" int framelens_test_unrelated_function();

extern "C" int framelens_test_unrelated_function() {
  return 1;
}
