// tag_search.cpp -- ASCII case-insensitive search and tagged-value extraction.
