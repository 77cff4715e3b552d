// options_test.cpp -- tests of options.cpp.
