// verifier_test.cpp -- tests of verifier.cpp.
