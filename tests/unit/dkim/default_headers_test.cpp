// default_headers_test.cpp -- tests of default_headers.cpp.
