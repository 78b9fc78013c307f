// libjpeg's header, after the two headers it uses without including them (size_t, FILE).
#pragma once

// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
