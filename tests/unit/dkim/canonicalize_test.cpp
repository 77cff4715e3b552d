// canonicalize_test.cpp -- tests of canonicalize.cpp.
