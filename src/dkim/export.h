// export.h -- marks the five entry points that the module exports.
#pragma once

// The Windows module's export table is also fixed by src/provider/exports.def, which gives the
// plain names under either calling convention.
#ifdef _WIN32
#define CVDK_EXPORT __declspec(dllexport)
#else
#define CVDK_EXPORT __attribute__((visibility("default")))
#endif
