// module.cpp -- anchors the shared module, which is the core archive linked whole.
#include "cvdomainkeys.h"
