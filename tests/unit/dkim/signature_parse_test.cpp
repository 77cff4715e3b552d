// signature_parse_test.cpp -- tests of signature_parse.cpp.
