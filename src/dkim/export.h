// export.h -- marks the five entry points that the module exports.
#pragma once

#define CVDK_EXPORT __attribute__((visibility("default")))
