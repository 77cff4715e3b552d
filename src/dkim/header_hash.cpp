// header_hash.cpp -- feeds the h= fields into a digest.
