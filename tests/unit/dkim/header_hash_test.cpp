// header_hash_test.cpp -- tests of header_hash.cpp.
