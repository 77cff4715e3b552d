// canonicalize.cpp -- simple and relaxed header and body forms.
