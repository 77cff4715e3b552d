// options.cpp -- releasing a DKIM_OPTIONS record's strings.
