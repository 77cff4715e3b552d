// signer_test.cpp -- tests of signer.cpp.
