// default_headers.cpp -- the default h= list.
