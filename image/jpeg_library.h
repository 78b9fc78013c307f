// libjpeg's header, after the two headers it uses without including them (size_t, FILE), and its
// message codes.
#pragma once

// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
