// dkim.cpp -- the exported engines DKIM_Sign and DKIM_Verify.
